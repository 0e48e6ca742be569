// The classic stream buffer the library's buffers derive from, played on the
// standard iostreams.
//
// A classic `streambuf` keeps a reserve area (base/ebuf/blen, setb, allocate
// calling the virtual doallocate) and the classic virtuals. The standard
// streams attach its face(), a std::streambuf that holds the get and put
// pointers, so the standard inline fast paths run on them unchanged; the
// face's virtuals forward to the classic ones. The face's sync() is the
// classic flush: overflow(EOF) while output is pending, otherwise the classic
// sync() only when unread input is buffered. A std::ostream::flush therefore
// never drops unread input while output is pending, while the library itself
// can still call the classic sync() to write out and drop input.
//
// The free helpers keep two more classic rules for any std::istream/ostream:
// classic_getline cuts a long line without failing, classic_write sets
// failbit and eofbit when the buffer takes fewer bytes than asked.
#ifndef SEQIO_PLATFORM_CLASSICIO_H
#define SEQIO_PLATFORM_CLASSICIO_H

#include <cstdio>
#include <cstring>
#include <ios>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>

// The classic "hard failure" state; it includes badbit, so it counts as failed.
inline constexpr std::ios_base::iostate hardfail =
    std::ios_base::badbit | static_cast<std::ios_base::iostate>(128);

class streambuf {
public:
    streambuf() noexcept;
    // Frees the area when it is owned. Buffers derived from it may report a
    // failed close from their destructors.
    virtual ~streambuf() noexcept(false);

    streambuf(const streambuf&) = delete;
    streambuf& operator=(const streambuf&) = delete;

    // The classic virtuals, in their classic order.
    virtual int doallocate();
    virtual int overflow(int c = EOF);
    virtual int underflow();
    virtual int pbackfail(int c);
    virtual int sync();
    virtual std::streampos seekoff(std::streamoff off, std::ios_base::seekdir dir,
                                   std::ios_base::openmode which = std::ios_base::in |
                                                                   std::ios_base::out);
    virtual std::streampos seekpos(std::streampos pos,
                                   std::ios_base::openmode which = std::ios_base::in |
                                                                   std::ios_base::out);
    virtual int xsputn(const char* s, int n);
    virtual int xsgetn(char* s, int n);
    virtual streambuf* setbuf(char* p, int len);

    // What the standard streams attach (std::ios::init).
    std::streambuf* face() noexcept { return &face_; }
    // The classic buffer whose face sb is; null for any other buffer.
    static streambuf* of(std::streambuf* sb) noexcept;

    // The classic public interface, on the shared pointers.
    int sputc(int c) { return face_.sputc(static_cast<char>(c)); }
    // A block that fits is copied on the spot; otherwise xsputn decides,
    // and its EOF (a flush it needed failed) is passed on as it is.
    int sputn(const char* s, int n) {
        if (n >= 0 && n <= face_.epptr() - face_.pptr()) {
            if (n > 0) {
                std::memcpy(face_.pptr(), s, static_cast<size_t>(n));
                face_.pbump(n);
            }
            return n;
        }
        return xsputn(s, n);
    }
    int sgetc() { return face_.sgetc(); }
    int sbumpc() { return face_.sbumpc(); }
    int snextc() { return face_.snextc(); }
    int sgetn(char* s, int n) { return static_cast<int>(face_.sgetn(s, n)); }
    int sputbackc(char c) { return face_.sputbackc(c); }
    int in_avail() const noexcept { return static_cast<int>(face_.egptr() - face_.gptr()); }

protected:
    // Reserve area.
    char* base() const noexcept { return base_; }
    char* ebuf() const noexcept { return ebuf_; }
    int blen() const noexcept { return base_ ? static_cast<int>(ebuf_ - base_) : 0; }
    void setb(char* b, char* eb, int owned) noexcept;
    int allocate();

    // Get and put areas.
    char* eback() const noexcept { return face_.eback(); }
    char* gptr() const noexcept { return face_.gptr(); }
    char* egptr() const noexcept { return face_.egptr(); }
    void setg(char* eb, char* g, char* eg) noexcept { face_.setg(eb, g, eg); }
    void gbump(int n) noexcept { face_.gbump(n); }
    char* pbase() const noexcept { return face_.pbase(); }
    char* pptr() const noexcept { return face_.pptr(); }
    char* epptr() const noexcept { return face_.epptr(); }
    void setp(char* p, char* ep) noexcept { face_.setp(p, ep); }
    void pbump(int n) noexcept { face_.pbump(n); }

private:
    friend std::istream& classic_getline(std::istream& is, streambuf& sb, char* s, int n,
                                         char delim);
    friend std::istream& classic_getline_rest(std::istream& is, streambuf& sb, char* s, int n,
                                              char delim);

    // The std::streambuf the standard streams work on.
    class Face final : public std::streambuf {
    public:
        explicit Face(::streambuf& owner) noexcept : owner_(owner) {}
        ::streambuf& owner() const noexcept { return owner_; }

        using std::streambuf::eback;
        using std::streambuf::egptr;
        using std::streambuf::epptr;
        using std::streambuf::gbump;
        using std::streambuf::gptr;
        using std::streambuf::pbase;
        using std::streambuf::pbump;
        using std::streambuf::pptr;
        using std::streambuf::setg;
        using std::streambuf::setp;

    protected:
        int_type overflow(int_type c) override { return owner_.overflow(c); }
        int_type underflow() override { return owner_.underflow(); }
        int_type pbackfail(int_type c) override;
        int sync() override;
        pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                         std::ios_base::openmode which) override {
            return owner_.seekoff(off, dir, which);
        }
        pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
            return owner_.seekpos(pos, which);
        }
        std::streamsize xsputn(const char* s, std::streamsize n) override;
        std::streamsize xsgetn(char* s, std::streamsize n) override;
        std::streambuf* setbuf(char* p, std::streamsize len) override;

    private:
        [[gnu::noinline]] std::streamsize xsputn_rest(const char* s, std::streamsize n);

        ::streambuf& owner_;
    };

    Face face_;
    char* base_ = nullptr;
    char* ebuf_ = nullptr;
    bool owned_ = false;
};

// Called by a stream right after it attached a classic buffer with init():
// the standard streams swallow an exception that leaves the buffer and only
// set badbit; a device failure of this library must reach the caller, so the
// stream rethrows it (its badbit is set on the way).
inline void classic_attached(std::ios& s) {
    if (s.rdbuf()) s.exceptions(std::ios_base::badbit);
}

// getline with the classic rule: a line longer than n-1 characters is cut
// without failing, and the next call gets the rest. Otherwise as the
// standard's: the delimiter is taken and counted by gcount(), not stored; a
// NUL ends what is stored; nothing to read sets eofbit and failbit, a last
// line without delimiter eofbit only; a device exception sets badbit and
// goes on when badbit is among the stream's exceptions, with gcount() the
// count taken before it.
std::istream& classic_getline(std::istream& is, char* s, int n, char delim = '\n');

// One piece of a line read as classic_getline reads it, told apart by the
// count taken rather than by the first NUL: `len` characters were stored in
// s (NUL bytes among them), and `ended` says whether the piece ended its line,
// its delimiter taken. A piece that fills s short of the delimiter, or a last
// line that meets the end of the input, has not ended: the next call reads
// on in the same line. When nothing could be read the stream has failed and
// the piece is empty. A device exception passes on as classic_getline's does.
struct line_piece {
    int len = 0;
    bool ended = false;
};
line_piece classic_getline_piece(std::istream& is, char* s, int n, char delim = '\n');

// After a piece read by classic_getline_piece: the CR of a CR LF line end (a
// CR right before the delimiter taken) is dropped from it, and its length.
void drop_line_cr(line_piece& piece, char* line);

// Reads lines in pieces, as classic_getline_piece does, into one array, and
// tells where each piece stands in its line. A line that fills a piece
// exactly and ends with CR LF leaves its whole line end past the piece: its
// CR then comes as a piece of its own. That piece ends the line before (or
// stays its last character when the text is cut right after it); it is no
// line of its own, and it never begins a line. Whoever writes the pieces out
// as lines therefore holds back the line end of a piece that filled its room
// until the next piece shows whether it is that CR. A piece held back is
// always followed by another: its read already saw the next character.
class piece_reader {
public:
    // Pieces of at most n-1 characters go to s, which has room for n.
    piece_reader(char* s, int n) noexcept : s_(s), n_(n) {}

    // Reads the next piece from is (classic_getline_piece).
    line_piece next(std::istream& is);
    // The characters that the last read from is took before a failure cut
    // it short (its gcount()), as a piece that has not ended; for a caller
    // that takes the failure (a time-out) as the end of its text.
    line_piece cut(const std::istream& is);

    // The piece read last begins a line: only such a piece says what a
    // line is (a reply's code, a lone period, a continuation).
    bool starts() const noexcept { return starts_; }
    // It is the CR of the line end that the piece before was short of.
    bool joins() const noexcept { return joins_; }
    // Written out as lines: the line end held back for the piece before
    // goes first, unless this piece joins that line...
    bool ends_before() const noexcept { return owed_; }
    // ...and the piece's own line end goes after it, unless the piece
    // filled its room short of its line end with more to come.
    bool ends_after() const noexcept { return !holds_; }

private:
    line_piece take(line_piece piece, bool more) noexcept;

    char* s_;
    int n_;
    bool starts_ = true;
    bool joins_ = false;
    bool owed_ = false;
    bool holds_ = false;
    bool open_ = false;  // the line of the piece read last goes on
};

// Prints a piece that reader read, as the reply readers print their lines:
// the line ends the reader places around it, the piece by its length (NUL
// bytes and all), and a flush, as endl would.
void print_piece(std::ostream& out, const piece_reader& reader, const char* s, int len);

// Opens `name` for reading into `in` and reads ahead, so that a file that
// cannot be opened, or opens but cannot be read (a directory), is found
// before it is used. Returns "" when it can be read, else what failed with
// the system's reason ("cannot read NAME: Is a directory"). Afterwards badbit
// is among in's exceptions: a read that fails later throws
// std::ios_base::failure, whose code() tells why.
std::string open_readable(std::ifstream& in, const char* name,
                          std::ios::openmode mode = std::ios::in);

// The same for a stream attached to the classic buffer sb: the line is
// searched for and copied a get segment at a time, straight from the buffer.
// The library's streams read their lines with it.
inline std::istream& classic_getline(std::istream& is, streambuf& sb, char* s, int n,
                                     char delim = '\n');

// What classic_getline does beyond its common case.
std::istream& classic_getline_rest(std::istream& is, streambuf& sb, char* s, int n, char delim);

#ifdef __GLIBCXX__
// gcount() reports a protected count of std::istream that only the
// standard's own extractors set. A class derived from std::istream may name
// it in a pointer to member, through which the line reader keeps it.
struct classic_gcount : std::istream {
    static constexpr std::streamsize std::istream::*count = &classic_gcount::_M_gcount;
};
#endif

// The common case, whole and inline: a good, untied stream on sb, whose
// current get segment holds the line and its delimiter within n-1 bytes.
// Anything else is the general reader's.
inline std::istream& classic_getline(std::istream& is, streambuf& sb, char* s, int n, char delim) {
#ifdef __GLIBCXX__
    std::ios& st = is;
    if (st.rdstate() == 0 && st.rdbuf() == &sb.face_ && !st.tie()) {
        char* const g = sb.face_.gptr();
        const std::ptrdiff_t avail = sb.face_.egptr() - g;
        const std::ptrdiff_t look = avail < n - 1 ? avail : n - 1;
        const void* end;
        if (look > 0 && (end = std::memchr(g, delim, static_cast<size_t>(look)))) {
            const int len = static_cast<int>(static_cast<const char*>(end) - g);
            std::memcpy(s, g, static_cast<size_t>(len));
            s[len] = '\0';
            sb.face_.gbump(len + 1);
            is.*classic_gcount::count = len + 1;
            return is;
        }
    }
#endif
    return classic_getline_rest(is, sb, s, n, delim);
}

// write with the classic rule: fewer bytes taken than n sets failbit and eofbit.
std::ostream& classic_write(std::ostream& os, const char* s, std::streamsize n);

#endif
