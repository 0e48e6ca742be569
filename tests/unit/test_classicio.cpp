// The classic stream rules kept on top of the standard iostreams: flush,
// getline, write, hardfail, the reserve area, and device failures reaching
// the caller of an attached stream.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "classicio.h"
#include "iexception.h"
#include "sequen.h"
#include "sockstream.h"

namespace {

// What the device delivers and receives; outlives the buffer.
struct Script {
    std::string input;
    std::size_t rpos = 0;
    int readChunk = 0;  // bytes per read beyond atleast; 0: all at hand
    std::string output;
    bool writable = true;
    bool failReads = false;
    int failFromRead = 0;  // > 0: this read and every later one fail
    bool failWrites = false;
    int reads = 0;
};

// A seqbuf over the script that counts the classic flush's two ways out.
class DevBuf : public seqbuf {
public:
    explicit DevBuf(Script& s, int omode = 3) : seqbuf(omode), sc(s) {}

    int overflow(int c = EOF) override {
        if (c == EOF) ++overflowEof;
        return seqbuf::overflow(c);
    }
    int sync() override {
        ++syncs;
        return seqbuf::sync();
    }
    int buffered() { return showmanyc(); }

    int overflowEof = 0;
    int syncs = 0;

protected:
    int readAtLeast(char* buf, int atleast, int maxr) override {
        ++sc.reads;
        if (sc.failReads || (sc.failFromRead > 0 && sc.reads >= sc.failFromRead))
            throw IDeviceError("device read failed", 5);
        int n = sc.readChunk > 0 ? std::max(atleast, sc.readChunk) : maxr;
        n = static_cast<int>(std::min<std::size_t>(
            {static_cast<std::size_t>(n), static_cast<std::size_t>(maxr), sc.input.size() - sc.rpos}));
        std::memcpy(buf, sc.input.data() + sc.rpos, static_cast<std::size_t>(n));
        sc.rpos += static_cast<std::size_t>(n);
        return n;
    }
    int writeAtLeast(const char* buf, int, int maxw) override {
        if (sc.failWrites) throw IDeviceError("device write failed", 6);
        if (!sc.writable) return -1;
        sc.output.append(buf, static_cast<std::size_t>(maxw));
        return maxw;
    }

private:
    Script& sc;
};

// ---- flush ----------------------------------------------------------------

struct FlushWay {
    const char* name;
    std::function<void(std::ostream&)> flush;
    const char* written;  // what the flush adds to the output
};

void PrintTo(const FlushWay& w, std::ostream* os) { *os << w.name; }

const FlushWay memberFlush{"member", [](std::ostream& s) { s.flush(); }, ""};
const FlushWay manipFlush{"manipulator", [](std::ostream& s) { s << std::flush; }, ""};
const FlushWay endLine{"endl", [](std::ostream& s) { s << std::endl; }, "\n"};

class ClassicFlushPending : public testing::TestWithParam<FlushWay> {};

TEST_P(ClassicFlushPending, WritesOutputAndKeepsUnreadInput) {
    Script sc;
    sc.input = "first second\n";
    DevBuf b(sc);
    std::iostream s(b.face());
    std::string w;
    ASSERT_TRUE(s >> w);
    // Chained, so the manipulator sees only a std::ostream&.
    GetParam().flush(s << "out");
    EXPECT_TRUE(s.good());
    EXPECT_EQ(b.overflowEof, 1);
    EXPECT_EQ(b.syncs, 0);
    EXPECT_EQ(sc.output, std::string("out") + GetParam().written);
    ASSERT_TRUE(s >> w);
    EXPECT_EQ(w, "second");
    EXPECT_EQ(sc.reads, 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, ClassicFlushPending, testing::Values(memberFlush, manipFlush, endLine),
                         [](const testing::TestParamInfo<FlushWay>& i) { return std::string(i.param.name); });

class ClassicFlushIdle : public testing::TestWithParam<FlushWay> {};

TEST_P(ClassicFlushIdle, WithNothingPendingDropsUnreadInput) {
    Script sc;
    sc.input = "first second\n";
    DevBuf b(sc);
    std::iostream s(b.face());
    std::string w;
    ASSERT_TRUE(s >> w);
    GetParam().flush(s);
    EXPECT_TRUE(s.good());
    EXPECT_EQ(b.overflowEof, 0);
    EXPECT_EQ(b.syncs, 1);
    EXPECT_EQ(b.buffered(), 0);
    sc.input += "fresh\n";
    ASSERT_TRUE(s >> w);
    EXPECT_EQ(w, "fresh");  // " second" was dropped
    EXPECT_EQ(sc.reads, 2);
}

INSTANTIATE_TEST_SUITE_P(Ways, ClassicFlushIdle, testing::Values(memberFlush, manipFlush),
                         [](const testing::TestParamInfo<FlushWay>& i) { return std::string(i.param.name); });

TEST(ClassicFlush, NothingBufferedCallsNothing) {
    Script sc;
    DevBuf b(sc);
    std::iostream s(b.face());
    s.flush();
    EXPECT_TRUE(s.good());
    EXPECT_EQ(b.overflowEof + b.syncs, 0);
}

TEST(ClassicFlush, FailedWriteSetsBadbit) {
    Script sc;
    sc.writable = false;
    DevBuf b(sc);
    std::iostream s(b.face());
    s << "x" << std::flush;
    EXPECT_TRUE(s.bad());
}

// ---- getline ----------------------------------------------------------------

// An istream over text: a std::istringstream, or a stream on a seqbuf whose
// device hands over a few bytes per read, so lines cross refills.
class TextSource {
public:
    TextSource(bool device, const std::string& text) {
        if (device) {
            sc.input = text;
            sc.readChunk = 3;
            buf = std::make_unique<DevBuf>(sc, 1);
            is = std::make_unique<std::istream>(buf->face());
        } else {
            is = std::make_unique<std::istringstream>(text);
        }
    }
    ~TextSource() { is.reset(); }  // the stream goes before its buffer
    std::istream& operator*() { return *is; }

private:
    Script sc;
    std::unique_ptr<DevBuf> buf;
    std::unique_ptr<std::istream> is;
};

struct Piece {
    const char* text;
    std::ios_base::iostate state;
    std::streamsize gcount;
};

struct GetlineCase {
    const char* name;
    const char* input;
    int n;
    char delim;
    std::vector<Piece> pieces;  // successive calls
};

void PrintTo(const GetlineCase& c, std::ostream* os) { *os << c.name; }

constexpr auto good = std::ios_base::goodbit;
constexpr auto eof = std::ios_base::eofbit;
constexpr auto eofFail = std::ios_base::eofbit | std::ios_base::failbit;

class ClassicGetline : public testing::TestWithParam<std::tuple<GetlineCase, bool>> {};

TEST_P(ClassicGetline, PiecesAndState) {
    const auto& [c, device] = GetParam();
    TextSource src(device, c.input);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "call " << i + 1);
        std::vector<char> line(static_cast<std::size_t>(c.n), '#');
        classic_getline(*src, line.data(), c.n, c.delim);
        EXPECT_EQ((*src).rdstate(), c.pieces[i].state);
        EXPECT_EQ((*src).gcount(), c.pieces[i].gcount);
        if (c.pieces[i].gcount > 0) { EXPECT_STREQ(line.data(), c.pieces[i].text); }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClassicGetline,
    testing::Combine(
        testing::Values(
            GetlineCase{"LongLineIsCut", "abcdefghij\nxy\n", 5, '\n',
                        {{"abcd", good, 4}, {"efgh", good, 4}, {"ij", good, 3}, {"xy", good, 3},
                         {"", eofFail, 0}}},
            GetlineCase{"ExactFitWithDelimiter", "abcd\n", 5, '\n', {{"abcd", good, 5}, {"", eofFail, 0}}},
            GetlineCase{"ExactFitAtEnd", "abcd", 5, '\n', {{"abcd", eof, 4}, {"", eofFail, 0}}},
            GetlineCase{"LastLineWithoutDelimiter", "one\ntail", 80, '\n',
                        {{"one", good, 4}, {"tail", eof, 4}, {"", eofFail, 0}}},
            GetlineCase{"EmptyLine", "\nx", 10, '\n', {{"", good, 1}, {"x", eof, 1}}},
            GetlineCase{"NothingLeft", "", 10, '\n', {{"", eofFail, 0}}},
            GetlineCase{"OtherDelimiter", "a:b\n", 10, ':', {{"a", good, 2}, {"b\n", eof, 2}}}),
        testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<GetlineCase, bool>>& i) {
        return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) ? "_seqbuf" : "_string");
    });

// A line far longer than the caller's array and the buffer's region comes
// through whole, piece by piece.
TEST(ClassicGetline, LongLineIsNotLost) {
    std::string longLine(10000, 'x');
    for (std::size_t i = 0; i < longLine.size(); ++i) longLine[i] = static_cast<char>('a' + i % 26);
    for (bool device : {false, true}) {
        SCOPED_TRACE(device ? "seqbuf" : "string");
        TextSource src(device, longLine + "\nend\n");
        std::vector<std::string> lines;
        std::string current;
        char piece[4096];
        while (classic_getline(*src, piece, sizeof piece)) {
            current += piece;
            // A cut piece has no delimiter counted in gcount.
            if (static_cast<std::size_t>((*src).gcount()) > std::strlen(piece) || (*src).eof()) {
                lines.push_back(current);
                current.clear();
            }
        }
        EXPECT_EQ(lines, (std::vector<std::string>{longLine, "end"}));
    }
}

// A device failure part-way through a line: what was taken is stored and
// counted, whether the failure goes on to the caller or stays in badbit; a
// later call never reports an earlier count.
TEST(ClassicGetline, CountIsRightWhenTheDeviceFails) {
    for (const bool attached : {true, false}) {
        SCOPED_TRACE(attached ? "exception goes on" : "badbit only");
        Script sc;
        sc.input = "line\nabc";
        sc.readChunk = 5;
        sc.failFromRead = 3;
        DevBuf b(sc, 1);
        std::istream s(b.face());
        if (attached) classic_attached(s);
        char line[16];
        classic_getline(s, line, sizeof line);
        EXPECT_EQ(s.gcount(), 5);
        if (attached) {
            EXPECT_THROW(classic_getline(s, line, sizeof line), IDeviceError);
        } else {
            classic_getline(s, line, sizeof line);
        }
        EXPECT_EQ(s.rdstate(), std::ios_base::badbit);
        EXPECT_EQ(s.gcount(), 3);
        EXPECT_STREQ(line, "abc");
        s.clear();
        if (attached) {
            EXPECT_THROW(classic_getline(s, line, sizeof line), IDeviceError);
        } else {
            classic_getline(s, line, sizeof line);
        }
        EXPECT_EQ(s.gcount(), 0);
        EXPECT_STREQ(line, "");
        // A stream already failed reads nothing and counts nothing.
        s.clear(std::ios_base::failbit);
        classic_getline(s, line, sizeof line);
        EXPECT_TRUE(s.fail());
        EXPECT_EQ(s.gcount(), 0);
    }
}

// Two lines that came in one read: the second is in the get region with its
// delimiter before it is asked for. A library stream counts each with its
// delimiter, whether untied (the second is taken straight from the region)
// or tied (its tie is flushed first, the general way).
TEST(ClassicGetline, LinesAlreadyBufferedCountTheirDelimiter) {
    struct LineStream : iosockstream {
        explicit LineStream(sockbuf* b) { init(b); }
    };
    for (const bool tied : {false, true}) {
        SCOPED_TRACE(tied ? "tied" : "untied");
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ASSERT_EQ(::send(sv[1], "ab\ncd\n", 6, MSG_NOSIGNAL), 6);
        sockbuf b(sockbuf::sockdesc(sv[0]), 3);
        LineStream s(&b);
        std::ostringstream other;
        if (tied) s.tie(&other);
        char line[16];
        for (const char* want : {"ab", "cd"}) {
            s.getline(line, sizeof line);
            EXPECT_EQ(s.rdstate(), std::ios_base::goodbit);
            EXPECT_EQ(s.gcount(), 3);
            EXPECT_STREQ(line, want);
        }
        ::close(sv[1]);
    }
}

// Only the CR of a CR LF line end goes: one that ends a cut piece, a last
// line without a line end, or stands alone inside a line stays.
TEST(ClassicGetline, DropLineCrTakesOnlyTheCrOfALineEnd) {
    std::istringstream in("a\r\nb\rc\n01\r2\n\r\nxy\r");
    const char* const want[] = {"a", "b\rc", "01\r", "2", "", "xy\r"};
    char line[4];
    for (const char* w : want) {
        line_piece piece = classic_getline_piece(in, line, sizeof line);
        ASSERT_FALSE(in.fail()) << w;
        drop_line_cr(piece, line);
        EXPECT_STREQ(line, w);
        EXPECT_EQ(piece.len, static_cast<int>(std::strlen(w)));
    }
}

// Pieces are told apart by the count taken, NUL bytes and all: a piece that
// fills the room ends its line only when the delimiter came right after it,
// and a line one shorter than the room (the same count) has ended.
TEST(ClassicGetline, PiecesTellWhetherTheLineEnded) {
    struct Want {
        std::string text;
        bool ended;
    };
    const char raw[] =
        "abc\n"
        "abcd\n"
        "abcde\n"
        "a\0c\n"
        "\0\0\0\0\n"
        "\r\n"
        "\n"
        "tail";
    const std::string input(raw, sizeof raw - 1);
    const std::vector<Want> want = {{"abc", true},
                                    {"abcd", true},
                                    {"abcd", false},
                                    {"e", true},
                                    {std::string("a\0c", 3), true},
                                    {std::string(4, '\0'), true},
                                    {"", true},
                                    {"", true},
                                    {"tail", false}};
    for (bool device : {false, true}) {
        SCOPED_TRACE(device ? "seqbuf" : "string");
        TextSource src(device, input);
        for (const Want& w : want) {
            char piece[5];
            line_piece p = classic_getline_piece(*src, piece, sizeof piece);
            ASSERT_FALSE((*src).fail()) << w.text;
            drop_line_cr(p, piece);
            EXPECT_EQ(std::string(piece, static_cast<std::size_t>(p.len)), w.text);
            EXPECT_EQ(p.ended, w.ended) << w.text;
        }
        char piece[5];
        const line_piece none = classic_getline_piece(*src, piece, sizeof piece);
        EXPECT_TRUE((*src).fail());
        EXPECT_EQ(none.len, 0);
        EXPECT_FALSE(none.ended);
    }
}

// A line end that a full piece left for the next read ends that piece's
// line: its CR is printed with the line, as a shorter line's is, never on a
// line of its own, and it begins no line. Pieces here hold at most 4
// characters; each flag tells a piece that begins a line (s), the CR that
// joins the line before (j), or a piece that goes on in a line (-).
struct PieceLinesCase {
    const char* name;
    const char* input;
    const char* printed;
    const char* flags;
};

void PrintTo(const PieceLinesCase& c, std::ostream* os) { *os << c.name; }

class PieceReader : public testing::TestWithParam<std::tuple<PieceLinesCase, bool>> {};

TEST_P(PieceReader, LineEndAfterAFullPieceEndsItsLine) {
    const auto& [c, device] = GetParam();
    TextSource src(device, std::string(c.input) + "next\n");
    std::ostringstream out;
    std::string flags;
    char buf[5];
    piece_reader lines(buf, sizeof buf);
    for (line_piece p; (p = lines.next(*src)).len > 0 || p.ended;) {
        print_piece(out, lines, buf, p.len);
        flags += lines.starts() ? 's' : lines.joins() ? 'j' : '-';
    }
    EXPECT_EQ(out.str(), std::string(c.printed) + "next\n");
    EXPECT_EQ(flags, std::string(c.flags) + "s");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PieceReader,
    testing::Combine(testing::Values(PieceLinesCase{"ShortCrLf", "abc\r\n", "abc\r\n", "s"},
                                     PieceLinesCase{"FullCrLf", "abcd\r\n", "abcd\r\n", "sj"},
                                     PieceLinesCase{"LongerCrLf", "abcde\r\n", "abcd\ne\r\n", "s-"},
                                     PieceLinesCase{"TwiceCrLf", "abcdefgh\r\n", "abcd\nefgh\r\n",
                                                    "s-j"},
                                     PieceLinesCase{"ShortLf", "abc\n", "abc\n", "s"},
                                     PieceLinesCase{"FullLf", "abcd\n", "abcd\n", "s"},
                                     PieceLinesCase{"LongerLf", "abcde\n", "abcd\ne\n", "s-"},
                                     PieceLinesCase{"TwiceLf", "abcdefgh\n", "abcd\nefgh\n", "s-"},
                                     // A CR that is no line end is text.
                                     PieceLinesCase{"CrInText", "abcd\rx\n", "abcd\n\rx\n", "s-"},
                                     PieceLinesCase{"CrCrLf", "abcd\r\r\n", "abcd\n\r\r\n", "s-"}),
                     testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<PieceLinesCase, bool>>& i) {
        return std::string(std::get<0>(i.param).name) +
               (std::get<1>(i.param) ? "_seqbuf" : "_string");
    });

// At the end of the input: a CR LF line end right after a full piece, and a
// CR alone there, cut from its LF, which stays the line's last character.
// The body writers drop the CR of a line end and write CR LF line ends of
// their own: the line goes out as a shorter one would.
TEST(PieceReader, LineEndAfterAFullPieceAtTheEnd) {
    struct Case {
        const char* input;
        const char* printed;
        const char* sent;
    };
    for (const Case& c :
         {Case{"abcd\r\n", "abcd\r\n", "abcd\r\n"}, Case{"abcd\r", "abcd\r\n", "abcd\r\r\n"},
          Case{"abcdefgh\r\n", "abcd\nefgh\r\n", "abcd\r\nefgh\r\n"},
          Case{"abc\r", "abc\r\n", "abc\r\r\n"}}) {
        for (bool device : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.input << (device ? " seqbuf" : " string"));
            std::ostringstream printed;
            std::string sent;
            TextSource src(device, c.input);
            char buf[5];
            piece_reader lines(buf, sizeof buf);
            for (line_piece p; (p = lines.next(*src)).len > 0 || p.ended;) {
                print_piece(printed, lines, buf, p.len);
                drop_line_cr(p, buf);
                if (lines.ends_before()) sent += "\r\n";
                sent.append(buf, static_cast<std::size_t>(p.len));
                if (lines.ends_after()) sent += "\r\n";
            }
            EXPECT_EQ(printed.str(), c.printed);
            EXPECT_EQ(sent, c.sent);
        }
    }
}

// ---- write ----------------------------------------------------------------

struct WriteCase {
    const char* name;
    int omode;
    bool writable;
    int prefill;  // bytes buffered before the write
    int n;
    std::ios_base::iostate state;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class ClassicWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(ClassicWrite, ShortWriteSetsFailAndEof) {
    const WriteCase& c = GetParam();
    Script sc;
    sc.writable = c.writable;
    DevBuf b(sc, c.omode);
    std::ostream s(b.face());
    const std::string data(static_cast<std::size_t>(c.prefill + c.n), 'w');
    if (c.prefill) { ASSERT_EQ(b.sputn(data.data(), c.prefill), c.prefill); }
    classic_write(s, data.data(), c.n);
    EXPECT_EQ(s.rdstate(), c.state);
    if (c.state == good) {
        s.flush();
        EXPECT_EQ(sc.output, data);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClassicWrite,
    testing::Values(WriteCase{"AllTaken", 2, true, 0, 10000, good},
                    WriteCase{"NoArea", 0, true, 0, 5, eofFail},
                    WriteCase{"NoneTaken", 2, false, 0, 10000, eofFail},
                    WriteCase{"PartTaken", 2, false, 100, 10000, eofFail}),
    [](const testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

TEST(ClassicWrite, NothingHandedOverUnlessStateIsClear) {
    Script sc;
    DevBuf b(sc, 2);
    std::ostream s(b.face());
    s.setstate(std::ios_base::eofbit);
    classic_write(s, "abc", 3);
    EXPECT_EQ(s.rdstate(), eof);
    s.clear();
    s.flush();
    EXPECT_EQ(sc.output, "");
}

// ---- hardfail ---------------------------------------------------------------

TEST(ClassicState, HardfailCountsAsFailed) {
    EXPECT_NE(hardfail & static_cast<std::ios_base::iostate>(128), 0);
    Script sc;
    DevBuf b(sc);
    std::iostream s(b.face());
    s.setstate(hardfail);
    EXPECT_TRUE(!s);
    EXPECT_FALSE(static_cast<bool>(s));
    EXPECT_TRUE(s.fail());
    EXPECT_NE(s.rdstate() & static_cast<std::ios_base::iostate>(128), 0);
    s.clear();
    EXPECT_TRUE(s.good());
}

// ---- reserve area -----------------------------------------------------------

class AreaBuf : public ::streambuf {
public:
    using streambuf::allocate;
    using streambuf::base;
    using streambuf::blen;
    using streambuf::eback;
    using streambuf::ebuf;
    using streambuf::egptr;
    using streambuf::epptr;
    using streambuf::gptr;
    using streambuf::pbase;
    using streambuf::pptr;
    using streambuf::setb;

    int doallocate() override {
        ++doallocateCalls;
        char* p = new char[64];
        setb(p, p + 64, 1);
        return 0;
    }
    int doallocateCalls = 0;
};

// The plain classic buffer offers no area.
class NoAreaBuf : public ::streambuf {
public:
    using streambuf::allocate;
    using streambuf::base;
};

TEST(ClassicArea, NewBufferHasNoAreaAndNoPointers) {
    AreaBuf b;
    EXPECT_EQ(b.base(), nullptr);
    EXPECT_EQ(b.ebuf(), nullptr);
    EXPECT_EQ(b.blen(), 0);
    EXPECT_EQ(b.eback(), nullptr);
    EXPECT_EQ(b.gptr(), nullptr);
    EXPECT_EQ(b.egptr(), nullptr);
    EXPECT_EQ(b.pbase(), nullptr);
    EXPECT_EQ(b.pptr(), nullptr);
    EXPECT_EQ(b.epptr(), nullptr);
}

TEST(ClassicArea, AllocateCallsDoallocateOnlyWithoutArea) {
    AreaBuf b;
    EXPECT_EQ(b.allocate(), 0);
    EXPECT_EQ(b.doallocateCalls, 1);
    EXPECT_EQ(b.blen(), 64);
    EXPECT_EQ(b.ebuf(), b.base() + 64);
    EXPECT_EQ(b.allocate(), 0);
    EXPECT_EQ(b.doallocateCalls, 1);

    NoAreaBuf none;
    EXPECT_EQ(none.allocate(), EOF);
    EXPECT_EQ(none.base(), nullptr);
}

// Ownership is checked by the sanitizers: a freed caller area is an invalid
// free, an owned area left behind is a leak.
TEST(ClassicArea, SetbFreesOnlyOwnedAreas) {
    char caller[32];
    {
        AreaBuf b;
        b.setb(caller, caller + 32, 0);
        EXPECT_EQ(b.base(), caller);
        EXPECT_EQ(b.blen(), 32);
        char* owned = new char[16];
        b.setb(owned, owned + 16, 1);  // replaces the caller's area: not freed
        EXPECT_EQ(b.blen(), 16);
        b.setb(caller, caller + 8, 0);  // replaces the owned one: freed
        EXPECT_EQ(b.blen(), 8);
        EXPECT_EQ(b.allocate(), 0);  // has an area: no doallocate
        EXPECT_EQ(b.doallocateCalls, 0);
        char* last = new char[16];
        b.setb(last, last + 16, 1);  // freed with the buffer
    }
    std::memset(caller, 0, sizeof caller);
}

// ---- device failures through an attached stream -----------------------------

TEST(ClassicAttached, DeviceFailureOnReadReachesCaller) {
    Script sc;
    sc.failReads = true;
    DevBuf b(sc);
    std::iostream s(b.face());
    classic_attached(s);
    int x = 0;
    EXPECT_THROW(s >> x, IDeviceError);
#ifdef __GLIBCXX__
    // libc++ skips white space outside the guard that marks the stream bad,
    // so there the failure goes on with the state untouched.
    EXPECT_TRUE(s.bad());
#endif

    s.clear();
    char line[16];
    EXPECT_THROW(classic_getline(s, line, sizeof line), IDeviceError);
    EXPECT_TRUE(s.bad());

    s.clear();
    EXPECT_THROW(s.get(), IDeviceError);
    EXPECT_TRUE(s.bad());
}

TEST(ClassicAttached, DeviceFailureOnFlushReachesCaller) {
    Script sc;
    sc.failWrites = true;
    DevBuf b(sc);
    std::iostream s(b.face());
    classic_attached(s);
    EXPECT_THROW(s << "x" << std::endl, IDeviceError);
    EXPECT_TRUE(s.bad());
}

// Without it, the standard streams swallow the failure into badbit (an
// unformatted read does so in every standard library).
TEST(ClassicAttached, UnattachedStreamOnlySetsBadbit) {
    Script sc;
    sc.failReads = true;
    DevBuf b(sc);
    std::iostream s(b.face());
    EXPECT_NO_THROW(s.get());
    EXPECT_TRUE(s.bad());
}

}  // namespace
