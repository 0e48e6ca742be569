// seqdev and seqbuf: region layout, the device calls the buffer makes, data
// integrity under random chunking, and no allocation on the I/O paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "sequen.h"

// ---- allocation counting --------------------------------------------------
// Replaced for this executable only, so the I/O paths can be shown not to
// allocate. malloc/free underneath keep the sanitizers' bookkeeping paired.

// The replacements below pair malloc with free; GCC cannot see that the
// global operator new it inlines elsewhere is this one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Only allocations made while this flag is true are counted. The no-allocation test sets it just
// before its I/O loop and clears it before checking, so building the buffer and the istream does
// not count.
bool countAllocations = false;
long allocations = 0;

// Counts, then takes memory from malloc. A zero size is raised to 1 so that a zero-byte new gets
// real memory from malloc, which may return null for a request of 0.
void* allocate(std::size_t n) {
    if (countAllocations) ++allocations;
    return std::malloc(n ? n : 1);
}
}  // namespace

// The throwing forms turn a null from malloc into std::bad_alloc; the nothrow forms below hand the
// null back as it is.
void* operator new(std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
// Every delete form goes to free, the sized and nothrow ones included, because allocate always
// uses malloc. Whichever form the library picks, each block is paired.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// ---- a scripted device ----------------------------------------------------

struct Call {
    // Where the buffer asked the device to read into or write from. Tests compare it with gbase(),
    // pbeg() or the caller's own array to tell a direct transfer from one through the region.
    const char* buf;
    int atleast;
    int max;
    // The defaulted equality compares all three fields, so an expected Call must name the exact
    // pointer as well as the two counts.
    bool operator==(const Call&) const = default;
};

// Used by gtest to print a Call in failure messages. The pointer is left out because its value
// differs from run to run.
void PrintTo(const Call& c, std::ostream* os) {
    *os << "{atleast " << c.atleast << ", max " << c.max << "}";
}

// Lives outside the buffer, so what reaches it can still be seen after the
// buffer is gone.
struct Device {
    std::string input;  // the whole stream the device can deliver
    // How many bytes of input have been handed out so far. The random input test checks that
    // delivered bytes plus buffered bytes equal it.
    std::size_t rpos = 0;
    std::deque<int> readChunks;  // per read: bytes at hand (at least `atleast` are given)
    std::string output;
    std::deque<int> writeAmounts;  // per write: bytes taken, even fewer than asked
    std::mt19937* rng = nullptr;   // when set and unscripted: random, contract-keeping amounts
    bool readable = true;
    bool writable = true;
    std::vector<Call> reads, writes;

    // Records the call, then picks an amount: the next scripted chunk raised to atleast, else a
    // random amount in [atleast, maxr] when rng is set, else maxr. The amount is then cut to maxr
    // and to what input has left, so near the end fewer than atleast come back. Example: 30 bytes
    // of input and a call (100, 8192) give 30; the next call (70, 8192) gives 0.
    int read(char* buf, int atleast, int maxr) {
        reads.push_back({buf, atleast, maxr});
        if (!readable) return -1;
        int want = maxr;
        if (!readChunks.empty()) {
            want = std::max(atleast, readChunks.front());
            readChunks.pop_front();
        } else if (rng) {
            // Clamping keeps the distribution's lower bound within [0, maxr] even when atleast is
            // negative or above maxr.
            want = std::uniform_int_distribution<int>(std::clamp(atleast, 0, maxr), maxr)(*rng);
        }
        // max(want, 0) keeps a negative scripted chunk from turning into a huge size_t.
        const int n = static_cast<int>(
            std::min<std::size_t>({static_cast<std::size_t>(std::max(want, 0)),
                                   static_cast<std::size_t>(maxr), input.size() - rpos}));
        std::memcpy(buf, input.data() + rpos, static_cast<std::size_t>(n));
        rpos += static_cast<std::size_t>(n);
        return n;
    }

    // Scripted amounts are cut to maxw and may be fewer than atleast, which models a short write.
    // With no script and no rng the device takes all maxw. A device that is not writable returns
    // -1 and appends nothing.
    int write(const char* buf, int atleast, int maxw) {
        writes.push_back({buf, atleast, maxw});
        if (!writable) return -1;
        int n = maxw;
        if (!writeAmounts.empty()) {
            n = std::min(writeAmounts.front(), maxw);
            writeAmounts.pop_front();
        } else if (rng) {
            // A tail expansion may ask for more than the tail holds: then all of it.
            n = std::uniform_int_distribution<int>(std::clamp(atleast, 0, maxw), maxw)(*rng);
        }
        // Appending in call order makes output the byte order the device saw, which the integrity
        // tests compare with what was sent.
        output.append(buf, static_cast<std::size_t>(n));
        return n;
    }
};

// A seqbuf over the scripted device, with the protected accessors exposed.
class FakeBuf : public seqbuf {
public:
    FakeBuf(Device& d, int omode) : seqbuf(omode), dev(d) {}
    FakeBuf(Device& d, char* area, int n, int omode) : seqbuf(area, n, omode), dev(d) {}

    using seqbuf::gbase;
    using seqbuf::gend;
    using seqbuf::pbeg;
    using seqbuf::pend;
    using seqbuf::showmanyc;
    using streambuf::base;
    using streambuf::blen;
    using streambuf::eback;
    using streambuf::ebuf;
    using streambuf::egptr;
    using streambuf::epptr;
    using streambuf::gptr;
    using streambuf::pbase;
    using streambuf::pptr;

    // Bytes given to the buffer but not yet to the device: the head between pbase and pptr plus
    // the wrapped tail. Example from Wrapped: 808 + 3192 = 4000, the 3000 old bytes left plus 1000
    // new.
    int pending() const { return static_cast<int>(pptr() - pbase()) + tail(); }
    // While the put region is wrapped, epptr marks where the older bytes start, so pend - epptr
    // counts them. Unwrapped, epptr equals pend and this is 0.
    int tail() const { return static_cast<int>(pend() - epptr()); }

    // The ring invariants of both regions.
    void expectInvariants() const {
        // A null gptr or pptr means the direction is not in use, and the ring checks for it are
        // skipped.
        if (gptr()) {
            EXPECT_LE(gbase(), eback());
            EXPECT_LE(eback(), gptr());
            EXPECT_LE(gptr(), egptr());
            EXPECT_LE(egptr(), gend());
            // Read-ahead sits at the region front, between gbase and eback, behind the current
            // segment. It is allowed only when the current segment reaches gend.
            if (eback() > gbase()) { EXPECT_EQ(egptr(), gend()) << "read-ahead needs a full segment"; }
        }
        if (pptr()) {
            EXPECT_LE(pbeg(), pbase());
            EXPECT_LE(pbase(), pptr());
            EXPECT_LE(pptr(), epptr());
            EXPECT_LE(epptr(), pend());
            if (epptr() < pend()) { EXPECT_EQ(pbase(), pbeg()) << "a wrapped head starts the region"; }
        }
    }

protected:
    // Both device operations forward to Device, so every call the buffer makes is recorded with
    // its pointer and counts.
    int readAtLeast(char* buf, int atleast, int maxr) override {
        return dev.read(buf, atleast, maxr);
    }
    int writeAtLeast(const char* buf, int atleast, int maxw) override {
        return dev.write(buf, atleast, maxw);
    }

private:
    // A reference: the Device must outlive the FakeBuf, and tests inspect it after the buffer is
    // gone.
    Device& dev;
};

// Deterministic pseudo-random bytes: the same seed gives the same string, so tests can compare
// against d.input or a regenerated pattern. Different seeds keep the parts of Wrapped apart.
std::string pattern(std::size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    std::mt19937 g(seed);
    for (char& c : s) c = static_cast<char>(g());
    return s;
}

// Random lengths, mostly small, some beyond two regions.
int randomLength(std::mt19937& rng) {
    // One call in two yields 0–99 and the other 0–19999, so lengths often cross the 4096 half
    // region and the 8192 whole region.
    return static_cast<int>(rng() % 2 ? rng() % 100 : rng() % 20000);
}

// ---- device and construction -------------------------------------------------

struct ReadOnlyDevice : seqdev {
    // Overrides only reading, and claims maxr bytes without touching buf.
    int readAtLeast(char*, int, int maxr) override { return maxr; }
};

TEST(SequenDevice, DirectionsNotOverriddenReturnMinusOne) {
    ReadOnlyDevice d;
    char b[4];
    // readAll gets its 4 bytes from the override. The write helpers fall through to the base
    // writeAtLeast, which returns -1, and so does a bare seqdev in both directions.
    EXPECT_EQ(d.readAll(b, 4), 4);
    EXPECT_EQ(d.writeAll("abcd", 4), -1);
    EXPECT_EQ(d.writeSome("abcd", 4), -1);
    EXPECT_EQ(d.writeTry("abcd", 4), -1);
    seqdev none;
    EXPECT_EQ(none.readAtLeast(b, 1, 4), -1);
    EXPECT_EQ(none.writeAtLeast(b, 1, 4), -1);
}

// The open mode, whether an area is expected at all, and the expected sizes of the get and put
// regions.
struct RegionCase {
    int omode;
    bool area;
    int get;  // region sizes
    int put;
};

void PrintTo(const RegionCase& c, std::ostream* os) { *os << "mode " << c.omode; }

class SequenRegions : public testing::TestWithParam<RegionCase> {};

TEST_P(SequenRegions, SplitByOpenMode) {
    const RegionCase rc = GetParam();
    Device d;
    FakeBuf b(d, rc.omode);
    b.expectInvariants();
    if (!rc.area) {
        EXPECT_EQ(b.base(), nullptr);
        EXPECT_EQ(b.blen(), 0);
    } else {
        EXPECT_EQ(b.blen(), seqbuf::areaSize);
        EXPECT_EQ(b.gbase(), b.base());
        EXPECT_EQ(b.pend(), b.ebuf());
        // The put region starts where the get region ends, and together they fill base() to
        // ebuf().
        EXPECT_EQ(b.gend(), b.pbeg());
        EXPECT_EQ(b.gend() - b.gbase(), rc.get);
        EXPECT_EQ(b.pend() - b.pbeg(), rc.put);
    }
    // A direction in use starts empty at its region start; one not in use has
    // no pointers at all.
    if (rc.get) {
        EXPECT_EQ(b.gptr(), b.gbase());
        EXPECT_EQ(b.egptr(), b.gbase());
    } else {
        EXPECT_EQ(b.gptr(), nullptr);
    }
    if (rc.put) {
        EXPECT_EQ(b.pptr(), b.pbeg());
        EXPECT_EQ(b.epptr(), b.pend());
    } else {
        EXPECT_EQ(b.pptr(), nullptr);
    }
}

// Mode 0 gets no area. Modes 1 and 2 give all 8192 bytes to one direction, bit 4 leaves the layout
// of mode 1 unchanged, and mode 3 splits the area in half.
INSTANTIATE_TEST_SUITE_P(Modes, SequenRegions,
                         testing::Values(RegionCase{0, false, 0, 0}, RegionCase{1, true, 8192, 0},
                                         RegionCase{1 | 4, true, 8192, 0},
                                         RegionCase{2, true, 0, 8192},
                                         RegionCase{3, true, 4096, 4096}));

TEST(SequenBuf, WithoutAreaReadsEndOfFileAndWritesFail) {
    Device d;
    d.input = "data";
    FakeBuf b(d, 0);
    char s[8];
    EXPECT_EQ(b.sgetc(), EOF);
    EXPECT_EQ(b.sgetn(s, 8), 0);
    EXPECT_EQ(b.sputc('x'), EOF);
    EXPECT_EQ(b.sputn("abc", 3), 0);
    EXPECT_EQ(b.overflow(EOF), EOF);
    EXPECT_EQ(b.sync(), EOF);
    // With no area both directions fail or end at once, and the device is never asked.
    EXPECT_TRUE(d.reads.empty());
    EXPECT_TRUE(d.writes.empty());
}

TEST(SequenBuf, OneDirectionBufferFailsTheOther) {
    Device d;
    d.input = "data";
    FakeBuf in(d, 1 | 4);
    EXPECT_EQ(in.sputc('x'), EOF);
    EXPECT_EQ(in.overflow('x'), EOF);
    FakeBuf out(d, 2);
    EXPECT_EQ(out.sgetc(), EOF);
    // The unused direction fails without reaching the device.
    EXPECT_TRUE(d.reads.empty());
    EXPECT_TRUE(d.writes.empty());
}

TEST(SequenBuf, CallerAreaIsSplitAndNeverFreed) {
    char* area = new char[1001];
    {
        Device d;
        FakeBuf b(d, area, 1001, 3);
        EXPECT_EQ(b.base(), area);
        EXPECT_EQ(b.blen(), 1001);
        // 1001 bytes split as 500 for get and 501 for put: the odd byte goes to the put region.
        EXPECT_EQ(b.gend() - b.gbase(), 500);
        EXPECT_EQ(b.pend() - b.pbeg(), 501);
        EXPECT_EQ(b.sputn("abc", 3), 3);
        EXPECT_EQ(b.sync(), 0);
        EXPECT_EQ(d.output, "abc");
    }
    // Still ours: the sanitizers report a use after free or a double free
    // here if the buffer released it.
    std::memset(area, 0, 1001);
    delete[] area;
}

TEST(SequenBuf, DeviceWithoutOutputMakesWritesFail) {
    Device d;
    d.writable = false;
    FakeBuf b(d, 2);
    // 3 bytes fit the region, so they are only copied and the failing device is not asked until
    // overflow.
    EXPECT_EQ(b.sputn("abc", 3), 3);  // buffered
    EXPECT_EQ(b.overflow(EOF), EOF);
    EXPECT_EQ(b.pending(), 3);
    // A block that needs the failing flush first is refused with EOF, not
    // reported as "nothing taken". The standard streams' face must report a
    // count: nothing taken.
    const std::string big(20000, 'b');
    EXPECT_EQ(b.sputn(big.data(), 20000), EOF);
    EXPECT_EQ(b.face()->sputn(big.data(), 20000), 0);
    // The refused block took nothing: only the first 3 bytes stay pending.
    EXPECT_EQ(b.pending(), 3);
}

// ---- input side ----------------------------------------------------------

struct XsgetnCase {
    const char* name;
    int omode;
    int inputSize;
    // Scripted device chunks; 0 makes the device give exactly atleast.
    std::deque<int> chunks;  // bytes at hand per device read
    int request;
    std::vector<std::pair<int, int>> calls;  // expected (atleast, max)
    int result;
    // What showmanyc reports after the call.
    int buffered;  // left unread in the buffer afterwards
};

void PrintTo(const XsgetnCase& c, std::ostream* os) { *os << c.name; }

class SequenXsgetn : public testing::TestWithParam<XsgetnCase> {};

TEST_P(SequenXsgetn, DeviceCallsAndResult) {
    const XsgetnCase& c = GetParam();
    Device d;
    d.input = pattern(static_cast<std::size_t>(c.inputSize));
    d.readChunks = c.chunks;
    FakeBuf b(d, c.omode);
    std::vector<char> s(static_cast<std::size_t>(c.request));
    EXPECT_EQ(b.xsgetn(s.data(), c.request), c.result);
    std::vector<std::pair<int, int>> got;
    // Only the counts of each call are compared here; the pointers are checked below.
    for (const Call& k : d.reads) got.emplace_back(k.atleast, k.max);
    EXPECT_EQ(got, c.calls);
    EXPECT_EQ(std::string(s.data(), static_cast<std::size_t>(c.result)),
              d.input.substr(0, static_cast<std::size_t>(c.result)));
    EXPECT_EQ(b.showmanyc(), c.buffered);
    b.expectInvariants();
    // Whole regions go straight to the caller; the refill lands at gbase().
    if (c.request >= b.gend() - b.gbase()) { EXPECT_EQ(d.reads.front().buf, s.data()); }
    // The last read always refills the region from gbase.
    EXPECT_EQ(d.reads.back().buf, b.gbase());
}

// InputOnly10000 traced: the direct call (8192, 10000) gets exactly 8192 into s, and the remaining
// 1808 are read into the region with (1808, 8192), leaving nothing buffered. In Both10000 the
// refill is capped by the 4096 get region instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, SequenXsgetn,
    testing::Values(
        // Device stops at atleast (as a handle device does).
        XsgetnCase{"InputOnly10000", 1, 20000, {0, 0}, 10000, {{8192, 10000}, {1808, 8192}}, 10000, 0},
        XsgetnCase{"Both10000", 3, 20000, {0, 0}, 10000, {{8192, 10000}, {1808, 4096}}, 10000, 0},
        // Device hands over what it has (as a socket does).
        XsgetnCase{"Small100", 1, 500, {}, 100, {{100, 8192}}, 100, 400},
        XsgetnCase{"Exact8192StillRefills", 1, 8192 + 50, {8192}, 8192, {{8192, 8192}, {0, 8192}}, 8192, 50},
        XsgetnCase{"EndAfter30", 1, 30, {}, 100, {{100, 8192}, {70, 8192}}, 30, 0}),
    [](const testing::TestParamInfo<XsgetnCase>& i) { return std::string(i.param.name); });

TEST(SequenBuf, UnderflowRefillsWholeRegionAndEndsWithoutChange) {
    Device d;
    d.input = "abc";
    FakeBuf b(d, 3);
    EXPECT_EQ(b.sgetc(), 'a');
    ASSERT_EQ(d.reads.size(), 1u);
    // In mode 3 the get region is 4096 bytes: underflow asks for at least 1 and up to the whole
    // region, read at gbase.
    EXPECT_EQ(d.reads[0], (Call{b.gbase(), 1, 4096}));
    char s[3];
    EXPECT_EQ(b.sgetn(s, 3), 3);
    char* const g = b.gptr();
    EXPECT_EQ(b.sgetc(), EOF);
    // At end of file underflow leaves the get pointers where they were, so a later call asks the
    // device again.
    EXPECT_EQ(b.gptr(), g);  // get area left as it was
    d.input += "d";
    EXPECT_EQ(b.sgetc(), 'd');  // a later call asks again
}

TEST(SequenBuf, BytesAboveEofStayUnsigned) {
    Device d;
    d.input = "\xff";
    FakeBuf b(d, 1);
    // 0xff comes back as 255, not as a negative char that would read as EOF.
    EXPECT_EQ(b.underflow(), 0xff);
    EXPECT_EQ(b.uflow(), 0xff);
    EXPECT_EQ(b.uflow(), EOF);
}

TEST(SequenBuf, PutbackAfterConstructionIsReadFirstThenRefillAtGbase) {
    Device d;
    d.input = "xyz";
    FakeBuf b(d, 1);
    // A putback into a fresh, empty buffer needs no device call; the byte comes first and the next
    // refill lands at gbase.
    EXPECT_EQ(b.sputbackc('q'), 'q');
    EXPECT_TRUE(d.reads.empty());
    EXPECT_EQ(b.sbumpc(), 'q');
    EXPECT_EQ(b.sbumpc(), 'x');
    ASSERT_EQ(d.reads.size(), 1u);
    EXPECT_EQ(d.reads[0].buf, b.gbase());
    EXPECT_EQ(b.gptr(), b.gbase() + 1);
}

TEST(SequenBuf, PutbackFailsWhenSegmentFillsRegion) {
    Device d;
    d.input = pattern(9000);
    FakeBuf b(d, 1);
    EXPECT_EQ(b.sgetc(), static_cast<unsigned char>(d.input[0]));
    ASSERT_EQ(b.egptr(), b.gend());
    char* const g = b.gptr();
    // The segment fills the region from gbase to gend and gptr is at gbase, so there is no room
    // for the byte: it fails and no pointer moves.
    EXPECT_EQ(b.sputbackc('q'), EOF);
    EXPECT_EQ(b.pbackfail('q'), EOF);
    EXPECT_EQ(b.gptr(), g);
    EXPECT_EQ(b.eback(), b.gbase());
    EXPECT_EQ(b.egptr(), b.gend());
}

TEST(SequenBuf, PutbackBeforeUnreadBytesMakesThemReadAhead) {
    Device d;
    d.input = "abc";
    FakeBuf b(d, 1);
    EXPECT_EQ(b.sgetc(), 'a');
    EXPECT_EQ(b.sputbackc('z'), 'z');
    // The three unread bytes become read-ahead at the region front, and the put-back byte forms a
    // one-byte current segment that ends at gend.
    EXPECT_EQ(b.eback(), b.gbase() + 3);
    EXPECT_EQ(b.gptr(), b.gend() - 1);
    EXPECT_EQ(b.showmanyc(), 4);
    b.expectInvariants();
    char s[4];
    EXPECT_EQ(b.sgetn(s, 4), 4);
    EXPECT_EQ(std::string(s, 4), "zabc");
    // All four bytes, the put-back one first, come from the region with no further read.
    EXPECT_EQ(d.reads.size(), 1u);
}

TEST(SequenBuf, ReadAheadCountsAndIsReadWithoutDeviceCall) {
    Device d;
    d.input = pattern(5000);
    FakeBuf b(d, 3);
    EXPECT_EQ(b.sgetc(), static_cast<unsigned char>(d.input[0]));  // fills all 4096
    char s[4096];
    EXPECT_EQ(b.sgetn(s, 100), 100);
    b.mayberead();  // grows a read-ahead into the 100 consumed bytes
    ASSERT_EQ(d.reads.size(), 2u);
    // After 100 of a full 4096 segment are consumed, mayberead asks for 0 to 100 bytes into the
    // freed front without waiting. They become read-ahead behind the 3996 still current.
    EXPECT_EQ(d.reads[1], (Call{b.gbase(), 0, 100}));
    EXPECT_EQ(b.eback(), b.gbase() + 100);
    EXPECT_EQ(b.showmanyc(), 3996 + 100);
    b.expectInvariants();

    EXPECT_EQ(b.sgetn(s, 3996), 3996);
    // Reading past the segment's end moves into the read-ahead without a device call.
    EXPECT_EQ(b.sgetc(), static_cast<unsigned char>(d.input[4096]));  // read-ahead, no call
    EXPECT_EQ(d.reads.size(), 2u);
    EXPECT_EQ(b.sgetn(s, 100), 100);
    EXPECT_EQ(std::string(s, 100), d.input.substr(4096, 100));
    EXPECT_EQ(d.reads.size(), 2u);
}

TEST(SequenBuf, MaybereadGrowsCurrentSegmentWithoutWaiting) {
    Device d;
    d.input = pattern(50);
    d.readChunks = {10};
    FakeBuf b(d, 1);
    EXPECT_EQ(b.sgetc(), static_cast<unsigned char>(d.input[0]));
    EXPECT_EQ(b.showmanyc(), 10);
    b.mayberead();
    // The segment is not full, so mayberead grows it in place: (0, 8182) at gbase + 10, and the
    // unscripted device gives the remaining 40.
    EXPECT_EQ(d.reads.back(), (Call{b.gbase() + 10, 0, 8182}));
    EXPECT_EQ(b.showmanyc(), 50);
}

// ---- output side ---------------------------------------------------------

TEST(SequenBuf, LargeXsputnOnEmptyBufferWritesDirectlyAndBuffersRest) {
    Device d;
    d.writeAmounts = {8192};
    FakeBuf b(d, 2);
    const std::string data = pattern(10000);
    EXPECT_EQ(b.xsputn(data.data(), 10000), 10000);
    ASSERT_EQ(d.writes.size(), 1u);
    // The empty buffer passes the data straight from the caller, asking at least 8192. The
    // scripted 8192 are taken, and the other 1808 are copied into the region.
    EXPECT_EQ(d.writes[0], (Call{data.data(), 8192, 10000}));
    EXPECT_EQ(b.pending(), 1808);
    b.expectInvariants();
    EXPECT_EQ(b.sync(), 0);
    EXPECT_EQ(d.output, data);
}

TEST(SequenBuf, SmallXsputnOnlyCopies) {
    Device d;
    FakeBuf b(d, 2);
    EXPECT_EQ(b.xsputn(pattern(100).data(), 100), 100);
    EXPECT_TRUE(d.writes.empty());
    EXPECT_EQ(b.pptr() - b.pbase(), 100);
}

TEST(SequenBuf, OverflowEofWithNothingPendingMakesNoCall) {
    Device d;
    FakeBuf b(d, 3);
    EXPECT_EQ(b.overflow(EOF), 0);
    EXPECT_TRUE(d.writes.empty());
}

TEST(SequenBuf, OverflowFlushesThenStoresCharacter) {
    Device d;
    FakeBuf b(d, 2);
    const std::string data = pattern(8192);
    // Exactly 8192 bytes fill the put region without a write.
    EXPECT_EQ(b.sputn(data.data(), 8192), 8192);
    EXPECT_TRUE(d.writes.empty());
    EXPECT_EQ(b.sputc('\xfe'), 0xfe);  // room is gone: overflow
    EXPECT_EQ(d.output, data);
    // overflow first writes the full region, then stores the character as the only pending byte.
    EXPECT_EQ(b.pending(), 1);
}

// Gets the put region wrapped: 8000 bytes buffered, the device takes 5000 of
// them without waiting, then 1000 more fill the end and wrap to the start.
struct Wrapped {
    Device d;
    FakeBuf b{d, 2};
    std::string first = pattern(8000, 1), second = pattern(1000, 2);

    // Builds the wrapped state step by step, each step checked. The writes are cleared so that
    // each test sees only its own calls.
    Wrapped() {
        EXPECT_EQ(b.xsputn(first.data(), 8000), 8000);
        d.writeAmounts = {5000};
        b.maybewrite();
        EXPECT_EQ(b.pbase(), b.pbeg() + 5000);
        EXPECT_EQ(b.xsputn(second.data(), 1000), 1000);
        EXPECT_EQ(b.tail(), 3192);              // 3000 old + 192 new
        EXPECT_EQ(b.pptr() - b.pbase(), 808);  // the head, at the region start
        EXPECT_EQ(b.epptr(), b.pbeg() + 5000);
        b.expectInvariants();
        d.writes.clear();
    }
};

TEST(SequenBuf, FlushWithWrappedTailWritesTailFirst) {
    Wrapped w;
    EXPECT_EQ(w.b.overflow(EOF), 0);
    ASSERT_EQ(w.d.writes.size(), 2u);
    // The tail holds the older bytes, so it is written first and in full, then the head, which
    // keeps the stream in order.
    EXPECT_EQ(w.d.writes[0], (Call{w.b.pbeg() + 5000, 3192, 3192}));
    EXPECT_EQ(w.d.writes[1], (Call{w.b.pbeg(), 808, 808}));
    EXPECT_EQ(w.d.output, w.first + w.second);
    EXPECT_EQ(w.b.pending(), 0);
    // Once both parts are out, the put area is back at the region start.
    EXPECT_EQ(w.b.pptr(), w.b.pbeg());
    w.b.expectInvariants();
}

TEST(SequenBuf, XsputnWritesOnlyTheTailItNeeds) {
    Wrapped w;
    // Room is 4192; 5000 more need 808 bytes of the tail written first.
    const std::string third = pattern(5000, 3);
    EXPECT_EQ(w.b.xsputn(third.data(), 5000), 5000);
    ASSERT_EQ(w.d.writes.size(), 1u);
    // The call asks for at least 808 bytes but allows the whole 3192-byte tail. The unscripted
    // device takes all of it.
    EXPECT_EQ(w.d.writes[0], (Call{w.b.pbeg() + 5000, 808, 3192}));
    w.b.expectInvariants();
    EXPECT_EQ(w.b.sync(), 0);
    EXPECT_EQ(w.d.output, w.first + w.second + third);
}

TEST(SequenBuf, ShortFlushReturnsEofAndKeepsBytesPending) {
    Device d;
    FakeBuf b(d, 2);
    EXPECT_EQ(b.sputn("0123456789", 10), 10);
    d.writeAmounts = {4};
    // The device takes 4 of the 10 bytes, overflow reports EOF and the character is not stored.
    EXPECT_EQ(b.overflow('x'), EOF);  // c is not stored
    EXPECT_EQ(b.pbase(), b.pbeg());
    EXPECT_EQ(b.pending(), 10);
    EXPECT_EQ(b.overflow(EOF), 0);  // the whole head again
    // The head is unmoved, so the next flush asks for all 10 bytes again.
    EXPECT_EQ(d.writes.back(), (Call{b.pbeg(), 10, 10}));
}

TEST(SequenBuf, ShortTailWriteKeepsWrappedState) {
    Wrapped w;
    w.d.writeAmounts = {100};
    char* const e = w.b.epptr();
    EXPECT_EQ(w.b.sync(), EOF);
    // The short tail write stops the flush: the head is not tried and the wrapped layout stays as
    // it was.
    EXPECT_EQ(w.d.writes.size(), 1u);
    EXPECT_EQ(w.b.epptr(), e);
    EXPECT_EQ(w.b.tail(), 3192);
    EXPECT_EQ(w.b.pptr() - w.b.pbase(), 808);
}

TEST(SequenBuf, MaybewriteResetsEmptiedPutArea) {
    Device d;
    FakeBuf b(d, 2);
    EXPECT_EQ(b.sputn("abcdef", 6), 6);
    d.writeAmounts = {2};
    b.maybewrite();
    // maybewrite asks with atleast 0, so it never waits. The 2 bytes taken move pbase forward.
    EXPECT_EQ(d.writes.back(), (Call{b.pbeg(), 0, 6}));
    EXPECT_EQ(b.pbase(), b.pbeg() + 2);
    b.maybewrite();
    EXPECT_EQ(d.output, "abcdef");
    // The second call writes the remaining 4. Once nothing is pending, all three put pointers
    // return to their region bounds.
    EXPECT_EQ(b.pbase(), b.pbeg());
    EXPECT_EQ(b.pptr(), b.pbeg());
    EXPECT_EQ(b.epptr(), b.pend());
}

TEST(SequenBuf, SyncWritesOutputAndDropsInput) {
    Device d;
    d.input = "hello world";
    FakeBuf b(d, 3);
    EXPECT_EQ(b.sbumpc(), 'h');
    EXPECT_EQ(b.sputn("out", 3), 3);
    EXPECT_EQ(b.sync(), 0);
    EXPECT_EQ(d.output, "out");
    // sync drops the 10 unread input bytes and empties the get area at gbase.
    EXPECT_EQ(b.showmanyc(), 0);
    EXPECT_EQ(b.gptr(), b.gbase());
    EXPECT_EQ(b.egptr(), b.gbase());
    d.input += "N";
    EXPECT_EQ(b.sgetc(), 'N');  // the next read goes to the device
    EXPECT_EQ(d.reads.size(), 2u);
}

TEST(SequenBuf, SyncDropsInputEvenWhenFlushFails) {
    Device d;
    d.input = "abc";
    d.writable = false;
    FakeBuf b(d, 3);
    EXPECT_EQ(b.sgetc(), 'a');
    EXPECT_EQ(b.sputn("x", 1), 1);
    EXPECT_EQ(b.sync(), EOF);
    // Unread input is dropped even though the flush failed and sync returned EOF.
    EXPECT_EQ(b.showmanyc(), 0);
}

TEST(SequenBuf, DestructorAloneDoesNotWritePendingOutput) {
    Device d;
    {
        FakeBuf b(d, 2);
        EXPECT_EQ(b.sputn("abc", 3), 3);
    }
    // seqbuf's own destructor leaves the 3 pending bytes unwritten.
    EXPECT_TRUE(d.writes.empty());
    EXPECT_TRUE(d.output.empty());
}

// A buffer that is its own device flushes in its own destructor, while its
// device operations are still reachable.
class SyncingBuf : public FakeBuf {
public:
    using FakeBuf::FakeBuf;
    // Flushes while FakeBuf's device overrides are still in place. noexcept(false) lets sync throw
    // out of the destructor.
    ~SyncingBuf() noexcept(false) override { sync(); }
};

TEST(SequenBuf, DerivedDestructorSyncWritesPendingOutput) {
    Device d;
    {
        SyncingBuf b(d, 2);
        EXPECT_EQ(b.sputn("abc", 3), 3);
    }
    EXPECT_EQ(d.output, "abc");
}

// ---- data integrity under random chunking ----------------------------------

TEST(SequenRandom, OutputArrivesInOrder) {
    const std::string pool = pattern(1 << 16, 7);
    for (int mode : {2, 3}) {
        for (unsigned seed = 1; seed <= 25; ++seed) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " seed " << seed);
            std::mt19937 rng(seed);
            Device d;
            d.rng = &rng;
            std::string sent;
            {
                SyncingBuf b(d, mode);
                for (int op = 0; op < 150; ++op) {
                    switch (rng() % 5) {
                        case 0:
                        case 1: {
                            const int n = randomLength(rng);
                            // The offset stays below pool.size() - 20000, and randomLength is at
                            // most 19999, so s + n stays inside the pool.
                            const char* s = pool.data() + rng() % (pool.size() - 20000);
                            ASSERT_EQ(b.sputn(s, n), n);
                            sent.append(s, static_cast<std::size_t>(n));
                            break;
                        }
                        case 2: {
                            const char c = static_cast<char>(rng());
                            ASSERT_EQ(b.sputc(c), static_cast<unsigned char>(c));
                            sent += c;
                            break;
                        }
                        // The random device never fails, so every sync must succeed.
                        case 3: ASSERT_EQ(b.face()->pubsync(), 0); break;
                        case 4: b.maybewrite(); break;
                    }
                    b.expectInvariants();
                    // After each step nothing is lost or doubled: bytes at the device plus bytes
                    // still pending equal all bytes sent.
                    ASSERT_EQ(d.output.size() + static_cast<std::size_t>(b.pending()), sent.size());
                }
            }
            // SyncingBuf's destructor has flushed the rest, so the output must be the whole
            // stream.
            ASSERT_EQ(d.output.size(), sent.size());
            ASSERT_TRUE(d.output == sent);
        }
    }
}

TEST(SequenRandom, InputArrivesInOrder) {
    for (int mode : {1, 3}) {
        for (unsigned seed = 1; seed <= 25; ++seed) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " seed " << seed);
            std::mt19937 rng(seed);
            Device d;
            d.rng = &rng;
            d.input = pattern(60000, seed);
            FakeBuf b(d, mode);
            std::string got;
            std::vector<char> s(20000);
            bool ended = false;
            while (!ended) {
                switch (rng() % 6) {
                    case 0:
                    case 1: {
                        const int n = randomLength(rng);
                        const int r = b.sgetn(s.data(), n);
                        ASSERT_GE(r, 0);
                        got.append(s.data(), static_cast<std::size_t>(r));
                        // The random device gives at least atleast unless input runs out, so a
                        // short read marks the end of input.
                        ended = r < n;
                        break;
                    }
                    case 2: {
                        const int c = b.sbumpc();
                        if (c == EOF) ended = true;
                        else got += static_cast<char>(c);
                        break;
                    }
                    case 3:
                        if (b.sgetc() == EOF) ended = true;
                        break;
                    case 4: b.mayberead(); break;
                    case 5:
                        // Putting back what was just read must not change the stream.
                        if (!got.empty() && b.sputbackc(got.back()) != EOF) got.pop_back();
                        break;
                }
                b.expectInvariants();
                // Nothing is lost or duplicated: delivered + buffered = taken from the device.
                ASSERT_EQ(got.size() + static_cast<std::size_t>(b.showmanyc()), d.rpos);
                ASSERT_TRUE(d.input.compare(0, got.size(), got) == 0) << "at byte " << got.size();
            }
            // The loop ended only at end of input, so every byte must have been delivered.
            ASSERT_EQ(got.size(), d.input.size());
        }
    }
}

// ---- no allocation on the I/O paths ----------------------------------------

// A device without containers, so only the buffer could allocate.
class PlainBuf : public seqbuf {
public:
    explicit PlainBuf(int omode) : seqbuf(omode) {}
    long written = 0;
    long readCount = 0;

protected:
    int readAtLeast(char* buf, int atleast, int maxr) override {
        // When the buffer waits, the read gives at least 3000 and never less than atleast. When it
        // does not wait, the read gives 100. Both are capped at maxr, and only counters change.
        const int n = std::min(maxr, atleast > 0 ? std::max(atleast, 3000) : 100);
        std::memset(buf, 'r', static_cast<std::size_t>(n));
        readCount += n;
        return n;
    }
    int writeAtLeast(const char*, int atleast, int maxw) override {
        // A write takes exactly atleast when the buffer waits, and up to 700 when it does not.
        const int n = std::min(maxw, atleast > 0 ? atleast : 700);
        written += n;
        return n;
    }
};

TEST(SequenBuf, InputAndOutputPathsDoNotAllocate) {
    for (int mode : {1, 2, 3}) {
        SCOPED_TRACE(mode);
        PlainBuf b(mode);
        // One array serves both as the source of writes and the target of reads.
        static char data[30000];
        // The istream is built before counting starts; only the getline through it is counted.
        std::istream lines(b.face());
        char line[100];
        countAllocations = true;
        allocations = 0;
        for (int i = 0; i < 50; ++i) {
            b.sputn(data, 10 + i);
            b.sputc('c');
            b.sputn(data, 20000);  // direct write
            b.maybewrite();
            b.sputn(data, 5000);   // may wrap
            b.face()->pubsync();
            b.sgetc();
            b.sbumpc();
            b.sgetn(data, 20000);  // direct read
            b.sputbackc('r');
            b.mayberead();
            b.sgetn(data, 77);
            // classic_getline reads through the face, and only modes with input use it.
            if (mode & 1) classic_getline(lines, line, sizeof line);
            b.overflow(EOF);
            b.sync();
        }
        countAllocations = false;
        EXPECT_EQ(allocations, 0);
        // The counters prove that each direction in use really reached the device during the loop.
        if (mode & 2) { EXPECT_GT(b.written, 0); }
        if (mode & 1) { EXPECT_GT(b.readCount, 0); }
    }
}

}  // namespace
