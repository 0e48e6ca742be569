#include "classicio.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

#include "threadcancel.h"

streambuf::streambuf() noexcept : face_(*this) {}

streambuf::~streambuf() noexcept(false) { setb(nullptr, nullptr, 0); }

void streambuf::setb(char* b, char* eb, int owned) noexcept {
    if (owned_) delete[] base_;
    base_ = b;
    ebuf_ = b ? eb : nullptr;
    owned_ = b && owned;
}

int streambuf::allocate() { return base_ ? 0 : doallocate(); }

// The plain classic buffer has no area of its own to offer.
int streambuf::doallocate() { return EOF; }
int streambuf::overflow(int) { return EOF; }
int streambuf::underflow() { return EOF; }
int streambuf::pbackfail(int) { return EOF; }
int streambuf::sync() { return 0; }

std::streampos streambuf::seekoff(std::streamoff, std::ios_base::seekdir, std::ios_base::openmode) {
    return std::streampos(std::streamoff(-1));
}

std::streampos streambuf::seekpos(std::streampos, std::ios_base::openmode) {
    return std::streampos(std::streamoff(-1));
}

int streambuf::xsputn(const char* s, int n) {
    int done = 0;
    while (done < n && face_.sputc(s[done]) != EOF) ++done;
    return done;
}

int streambuf::xsgetn(char* s, int n) {
    int done = 0;
    for (int c; done < n && (c = face_.sbumpc()) != EOF; ++done) s[done] = static_cast<char>(c);
    return done;
}

streambuf* streambuf::setbuf(char*, int) { return nullptr; }

// A put-back inside the current segment just steps back, as the classic
// runtime does; only a put-back at eback() is the buffer's business.
streambuf::Face::int_type streambuf::Face::pbackfail(int_type c) {
    if (gptr() > eback()) {
        gbump(-1);
        if (!traits_type::eq_int_type(c, traits_type::eof()))
            *gptr() = traits_type::to_char_type(c);
        return traits_type::not_eof(c);
    }
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::eof();
    return owner_.pbackfail(c);
}

// The classic flush: write out pending output, and drop unread input only
// when there was nothing to write.
int streambuf::Face::sync() {
    if (pptr() > pbase()) return owner_.overflow(EOF) == EOF ? -1 : 0;
    if (gptr() < egptr()) return owner_.sync() == EOF ? -1 : 0;
    return 0;
}

// The classic sputn: a block that fits in the room is copied on the spot;
// only a larger one is the buffer's business. This is the path of every `<<`
// of a string, which the standard streams send here whatever its size.
std::streamsize streambuf::Face::xsputn(const char* s, std::streamsize n) {
    if (n > 0 && n <= epptr() - pptr()) {
        std::memcpy(pptr(), s, static_cast<size_t>(n));
        pbump(static_cast<int>(n));
        return n;
    }
    return xsputn_rest(s, n);
}

// Kept apart, so that the copy above pays for none of this.
std::streamsize streambuf::Face::xsputn_rest(const char* s, std::streamsize n) {
    std::streamsize done = 0;
    while (done < n) {
        const int chunk = n - done > INT_MAX ? INT_MAX : static_cast<int>(n - done);
        const int took = owner_.xsputn(s + done, chunk);
        if (took <= 0) break;
        done += took;
        if (took < chunk) break;
    }
    return done;
}

std::streamsize streambuf::Face::xsgetn(char* s, std::streamsize n) {
    std::streamsize done = 0;
    while (done < n) {
        const int chunk = n - done > INT_MAX ? INT_MAX : static_cast<int>(n - done);
        const int got = owner_.xsgetn(s + done, chunk);
        if (got <= 0) break;
        done += got;
        if (got < chunk) break;
    }
    return done;
}

std::streambuf* streambuf::Face::setbuf(char* p, std::streamsize len) {
    const int n = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    return owner_.setbuf(p, n) ? this : nullptr;
}

streambuf* streambuf::of(std::streambuf* sb) noexcept {
    Face* const face = dynamic_cast<Face*>(sb);
    return face ? &face->owner() : nullptr;
}

std::istream& classic_getline_rest(std::istream& is, streambuf& sb, char* s, int n, char delim) {
#ifdef __GLIBCXX__
    streambuf::Face& f = sb.face_;
    std::ios& st = is;
    if (st.rdbuf() != &f) return classic_getline(is, s, n, delim);
    std::streamsize& count = is.*classic_gcount::count;
    count = 0;
    if (st.rdstate() != std::ios_base::goodbit) {
        if (n > 0) *s = '\0';
        st.setstate(std::ios_base::failbit);
        return is;
    }
    std::ios_base::iostate state = std::ios_base::goodbit;
    char* out = s;
    try {
        if (std::ostream* tied = st.tie()) tied->flush();
        // Each round takes what the current get segment holds of the line;
        // the buffer is asked for more only when the segment is used up.
        for (int room = n - 1;;) {
            if (f.gptr() == f.egptr()) {
                if (sb.underflow() == EOF) {
                    state |= std::ios_base::eofbit;
                    break;
                }
            }
            const char* const g = f.gptr();
            if (room <= 0) {
                // Cut at n-1 without failing; a delimiter right here still
                // ends the line.
                if (*g == delim) {
                    f.gbump(1);
                    ++count;
                }
                break;
            }
            const int avail = static_cast<int>(f.egptr() - g);
            const int take = avail < room ? avail : room;
            const char* const end = static_cast<const char*>(std::memchr(g, delim, take));
            const int len = end ? static_cast<int>(end - g) : take;
            std::memcpy(out, g, static_cast<size_t>(len));
            out += len;
            room -= len;
            if (end) {
                f.gbump(len + 1);
                count += len + 1;
                break;
            }
            f.gbump(len);
            count += len;
        }
    } catch (...) {
        // As the standard extractors do: badbit, and the device's exception
        // goes on when the stream asks for it. A cancelled thread goes on
        // unwinding whatever the stream asks.
        if (n > 0) *out = '\0';
        const bool rethrow =
            handling_cancellation() || (st.exceptions() & std::ios_base::badbit) != 0;
        try {
            st.setstate(std::ios_base::badbit);
        } catch (...) {
        }
        if (rethrow) throw;
    }
    if (n > 0) *out = '\0';
    if (count == 0) state |= std::ios_base::failbit;
    if (state) st.setstate(state);
    return is;
#else
    (void)sb;
    return classic_getline(is, s, n, delim);
#endif
}

std::istream& classic_getline(std::istream& is, char* s, int n, char delim) {
#ifdef __GLIBCXX__
    if (streambuf* sb = streambuf::of(is.rdbuf())) return classic_getline(is, *sb, s, n, delim);
#endif
    is.getline(s, n, delim);
    // The standard marks a line cut at n-1 characters as a failure; the
    // classic runtime hands over the piece and leaves the rest for the next
    // call. Only that case is undone: an empty stream still fails.
    if (n > 1 && is.fail() && !is.bad() && !is.eof() && is.gcount() == n - 1)
        is.clear(is.rdstate() & ~std::ios_base::failbit);
    return is;
}

std::ostream& classic_write(std::ostream& os, const char* s, std::streamsize n) {
    if (!os.good()) return os;
    std::streambuf* sb = os.rdbuf();
    std::streamsize took = 0;
    try {
        took = sb ? sb->sputn(s, n) : 0;
    } catch (...) {
        // As every stream operation does: mark the stream bad, and let the
        // device's own exception go on.
        try {
            os.setstate(std::ios_base::badbit);
        } catch (...) {
        }
        throw;
    }
    if (took < n) os.setstate(std::ios_base::failbit | std::ios_base::eofbit);
    return os;
}

line_piece classic_getline_piece(std::istream& is, char* s, int n, char delim) {
    if (n < 2) {
        // Room for the terminating NUL alone: nothing can be read.
        classic_getline(is, s, n, delim);
        return {};
    }
    // The reader ends what it stored with a NUL: at s[n-1] only when it
    // stored n-1 characters. That tells a full piece from a line of n-2
    // characters and its delimiter, which take the same count.
    s[n - 1] = '\1';
    classic_getline(is, s, n, delim);
    const int got = static_cast<int>(is.gcount());
    if (got == 0) return {};
    if (s[n - 1] == '\0') return {n - 1, got == n};
    // Short of the room: the delimiter ended it, unless the input did.
    if (is.eof() || is.bad()) return {got, false};
    return {got - 1, true};
}

void drop_line_cr(line_piece& piece, char* line) {
    if (piece.ended && piece.len > 0 && line[piece.len - 1] == '\r') line[--piece.len] = '\0';
}

line_piece piece_reader::next(std::istream& is) {
    const line_piece piece = classic_getline_piece(is, s_, n_);
    // After a full piece the reader looked at the next character: a good
    // stream has one, and only then can a held line end be settled.
    return take(piece, is.good());
}

line_piece piece_reader::cut(const std::istream& is) {
    const int got = static_cast<int>(is.gcount());
    const int len = got < n_ - 1 ? got : n_ - 1;
    s_[len] = '\0';
    return take({len, false}, false);
}

line_piece piece_reader::take(line_piece piece, bool more) noexcept {
    joins_ = holds_ && piece.len == 1 && s_[0] == '\r';
    owed_ = holds_ && !joins_;
    starts_ = !open_;
    holds_ = more && !piece.ended && piece.len == n_ - 1;
    open_ = !piece.ended;
    return piece;
}

void print_piece(std::ostream& out, const piece_reader& reader, const char* s, int len) {
    if (reader.ends_before()) out << '\n';
    out.write(s, len);
    if (reader.ends_after()) out << '\n';
    out.flush();
}

std::string open_readable(std::ifstream& in, const char* name, std::ios::openmode mode) {
    errno = 0;
    in.open(name, mode);
    if (!in.is_open())
        return std::string("cannot open ") + name + ": " +
               (errno ? std::strerror(errno) : "no reason given");
    in.exceptions(std::ios::badbit);
    try {
        in.peek();
    } catch (const std::ios_base::failure& e) {
        return std::string("cannot read ") + name + ": " + e.code().message();
    }
    return std::string();
}
