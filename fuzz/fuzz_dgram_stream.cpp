// Datagrams read back through a socket stream's buffer. Datagrams of chosen
// sizes are queued on a local datagram socket pair, as far as its queue
// takes them, and read through the buffer with getline, read, get, peek and
// the read-ahead, in any order; the receive time-out is 0, so a read that
// finds the queue empty meets 10060 instead of waiting. Each device read
// must take whole datagrams, in order, for as long as the next one fits the
// room left. A datagram that does not fit goes whole into the get region,
// beyond the room, when that region is empty and not the read's target; once
// the read has delivered bytes (in this device read or, for a block read,
// before it) it stays queued; only a read's first datagram is cut, and a cut
// is reported: the read that cut ends with what it took, and the next read
// that needs bytes throws 10040. A time-out that meets a read with bytes in
// hand ends that read short and is thrown by the next read that needs bytes
// too; a read that needs none takes nothing meanwhile. An empty datagram
// ends the stream at its place: no read with bytes takes it, the read-ahead
// neither; the next read reports the end there. The stream hands the reader
// exactly what the device took, and nothing taken is lost: unless a datagram
// was cut, every byte sent arrives, in order.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fuzzpeer.h"
#include "sockstream.h"

namespace {

// The datagrams sent and still queued, and what the device took.
struct Queue {
    int wr = -1;
    std::deque<std::string> pending;  // not yet sent: the socket's queue was full
    std::deque<std::string> queued;   // in the socket, in order
    std::string sent;                 // every datagram sent, one after another
    std::string taken;                // what the device reported, in order
    int cuts = 0;                     // datagrams cut while a minimum was missing
    int ends = 0;                     // empty datagrams taken: ends of the stream
    int kept = 0;                     // the failure waiting for the next read: 10060, 10040
    int threw = 0;                    // what a device read of this block read threw

    void pump() {
        while (!pending.empty()) {
            const std::string& d = pending.front();
            const ssize_t n = ::send(wr, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n == -1) {
                CHECK(errno == EAGAIN || errno == EWOULDBLOCK);
                return;
            }
            CHECK(static_cast<std::size_t>(n) == d.size());
            sent += d;
            queued.push_back(d);
            pending.pop_front();
        }
    }

    // One device read took r bytes into b, asked for at least atleast and at
    // most maxr, `before` bytes delivered already by the block read it
    // serves; `spilled` more went into the empty get region at `spill`, which
    // holds `region` bytes, where the read could put them (`couldSpill`).
    void took(const char* b, int r, int atleast, int maxr, bool before, bool couldSpill,
              const char* spill, int spilled, int region) {
        CHECK(r >= 0 && r <= maxr);
        CHECK(spilled == 0 || (couldSpill && r == maxr));
        if (r == 0 && atleast > 0 && maxr > 0 && !before) {
            // Nothing, though bytes were needed and none were delivered: the
            // end of the stream, which only an empty datagram makes here
            // (nothing closes the peer).
            CHECK(!queued.empty() && queued.front().empty());
            queued.pop_front();
            ++ends;
            return;
        }
        int off = 0;
        while (off < r) {
            CHECK(!queued.empty());
            const std::string& d = queued.front();
            // A read with bytes never takes an empty datagram.
            CHECK(!d.empty());
            const int left = r - off;
            // Only the first datagram of a read that has delivered nothing
            // may be cut.
            const bool first = off == 0 && !before;
            if (static_cast<std::size_t>(left) >= d.size()) {
                CHECK(std::memcmp(b + off, d.data(), d.size()) == 0);
                off += static_cast<int>(d.size());
            } else {
                CHECK(std::memcmp(b + off, d.data(), static_cast<std::size_t>(left)) == 0);
                const std::size_t rest = d.size() - static_cast<std::size_t>(left);
                if (couldSpill) {
                    // The rest is in the region, cut only beyond its size.
                    CHECK(static_cast<std::size_t>(spilled) == std::min<std::size_t>(rest, region));
                    CHECK(std::memcmp(spill, d.data() + left, static_cast<std::size_t>(spilled)) == 0);
                    if (rest > static_cast<std::size_t>(region)) {
                        CHECK(first);
                        ++cuts;
                        kept = 10040;
                    }
                } else {
                    // Cut: larger than the room, with no region free to take
                    // the rest.
                    CHECK(first && atleast > 0 && r == maxr);
                    ++cuts;
                    kept = 10040;
                }
                off = r;
            }
            queued.pop_front();
        }
        // The read stopped short of its room only where the next datagram
        // does not fit, or is empty: while the minimum is missing, the room
        // left and an empty region, and only once the read has delivered
        // bytes; after it, the room left. Or nothing was queued: a time-out
        // after bytes.
        if (spilled == 0 && r < maxr && !queued.empty() && !queued.front().empty()) {
            const std::size_t next = queued.front().size();
            if (r < atleast) {
                CHECK(before || r > 0);
                CHECK(next > static_cast<std::size_t>(maxr - r + (couldSpill ? region : 0)));
            } else {
                CHECK(next > static_cast<std::size_t>(maxr - r));
            }
        }
        // With the queue empty and the minimum missing, the read met the
        // time-out with bytes in hand: it is kept.
        if (r < atleast && queued.empty()) {
            CHECK(r > 0);
            kept = 10060;
        }
        taken.append(b, static_cast<std::size_t>(r));
        taken.append(spill, static_cast<std::size_t>(spilled));
    }
};

class WatchedBuf : public sockbuf {
public:
    WatchedBuf(int fd, int omode, Queue& q) : sockbuf(sockbuf::sockdesc(fd), omode), q(q) {}
    using sockbuf::showmanyc;

    int xsgetn(char* s, int n) override {
        block = s;
        q.threw = 0;
        int r;
        try {
            r = sockbuf::xsgetn(s, n);
        } catch (...) {
            block = nullptr;
            throw;
        }
        block = nullptr;
        // A failure after the block read delivered bytes ends it short and
        // is kept.
        if (q.threw && r > 0) q.kept = q.threw;
        return r;
    }

protected:
    int readAtLeast(char* b, int atleast, int maxr) override {
        if (q.kept) {
            // Thrown by the next read that needs bytes; a read that needs
            // none takes none.
            int r;
            try {
                r = sockbuf::readAtLeast(b, atleast, maxr);
            } catch (const sockerr& e) {
                CHECK(e.serrno() == q.kept);
                CHECK(atleast > 0 && maxr > 0);
                q.threw = q.kept;
                q.kept = 0;
                throw;
            }
            CHECK(r == 0 && (atleast <= 0 || maxr <= 0));
            return r;
        }
        const bool outside = b >= gend() || b + maxr <= gbase();
        const bool couldSpill = gptr() && showmanyc() == 0 && outside;
        const bool before = block && b > block;
        int r;
        try {
            r = sockbuf::readAtLeast(b, atleast, maxr);
        } catch (const sockerr& e) {
            // Only a read that has taken nothing throws: the queue was empty.
            CHECK(e.serrno() == 10060);
            CHECK(atleast > 0 && q.queued.empty());
            q.threw = 10060;
            throw;
        }
        const int spilled = couldSpill ? showmanyc() : 0;
        q.took(b, r, atleast, maxr, before, couldSpill, gptr(), spilled,
               static_cast<int>(gend() - gbase()));
        return r;
    }

private:
    Queue& q;
    const char* block = nullptr;  // the caller's memory of the block read in progress
};

class WatchedStream : public isockstream {
public:
    explicit WatchedStream(sockbuf* b) { init(b); }
};

// Datagram k: printable bytes that differ from one datagram to the next, with
// a line end after every `line` bytes (0: none).
std::string datagram(int k, std::size_t size, std::size_t line) {
    std::string d(size, ' ');
    for (std::size_t i = 0; i < size; ++i)
        d[i] = line && (i + 1) % line == 0 ? '\n' : static_cast<char>('!' + (k * 7 + i) % 90);
    return d;
}

// The failures a read may throw here: a time-out, or the cut of a datagram
// reported by the read after the one that cut it (the device checks which).
bool isExpected(const sockerr& e) { return e.serrno() == 10060 || e.serrno() == 10040; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzRun run;
    FuzzedDataProvider fdp(data, size);
    const int omode = fdp.ConsumeBool() ? 1 : 3;
    const int region = omode == 1 ? 8192 : 4096;
    const std::size_t line = fdp.ConsumeIntegralInRange<std::size_t>(0, 300);

    int fds[2];
    CHECK(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) == 0);
    Queue q;
    q.wr = fds[1];
    int count = 0;
    {
        WatchedBuf buf(fds[0], omode, q);
        buf.recvtimeout(0);
        WatchedStream in(&buf);
        std::size_t pos = 0;  // bytes of q.taken the reader has had

        auto compare = [&](const char* got, std::size_t n) {
            CHECK(pos + n <= q.taken.size());
            CHECK(std::memcmp(got, q.taken.data() + pos, n) == 0);
            pos += n;
        };
        // What the device took and the reader has not had is in the buffer.
        auto settled = [&] {
            in.clear();
            CHECK(pos + static_cast<std::size_t>(buf.showmanyc()) == q.taken.size());
        };

        for (int step = 0; step < 200 && fdp.remaining_bytes() > 0; ++step) {
            // An empty datagram taken while the step ran: the step's read
            // met the end of the stream there.
            const int endsBefore = q.ends;
            switch (fdp.ConsumeIntegralInRange<int>(0, 5)) {
                case 0: {  // queue datagrams: small ones (or empty), or up to 2.5 regions
                    const int n = fdp.ConsumeIntegralInRange<int>(1, 12);
                    for (int i = 0; i < n && q.pending.size() < 20; ++i) {
                        const std::size_t max = fdp.ConsumeBool() ? 64 : 2 * region + region / 2;
                        const std::size_t len = fdp.ConsumeIntegralInRange<std::size_t>(0, max);
                        q.pending.push_back(datagram(count++, len, line));
                    }
                    q.pump();
                    break;
                }
                case 1: {  // a line, or a piece of one as long as the room
                    const int n = fdp.ConsumeIntegralInRange<int>(1, region + 100);
                    std::vector<char> l(static_cast<std::size_t>(n));
                    bool failed = false;
                    try {
                        in.getline(l.data(), n);
                    } catch (const sockerr& e) {
                        CHECK(isExpected(e));
                        failed = true;
                    }
                    const std::size_t got = static_cast<std::size_t>(in.gcount());
                    // The line end is taken, not stored.
                    const std::size_t stored = failed ? got : std::strlen(l.data());
                    CHECK(stored <= got && got <= stored + 1);
                    compare(l.data(), stored);
                    if (got > stored) {
                        CHECK(q.taken[pos] == '\n');
                        ++pos;
                    }
                    CHECK(q.ends - endsBefore == (in.eof() ? 1 : 0));
                    break;
                }
                case 2: {  // a block, short or spanning several regions
                    const int n = fdp.ConsumeBool()
                                      ? fdp.ConsumeIntegralInRange<int>(0, 100)
                                      : fdp.ConsumeIntegralInRange<int>(0, 3 * region);
                    std::vector<char> b(static_cast<std::size_t>(n) + 1);
                    try {
                        in.read(b.data(), n);
                    } catch (const sockerr& e) {
                        // Only a read that has delivered nothing throws:
                        // nothing was buffered, and nothing was taken.
                        CHECK(isExpected(e));
                        CHECK(in.gcount() == 0 && buf.showmanyc() == 0);
                        break;
                    }
                    // Short only before a datagram that waits (an empty one
                    // too), at an empty datagram taken, or with a failure
                    // kept for the next read.
                    const std::size_t got = static_cast<std::size_t>(in.gcount());
                    CHECK(q.ends - endsBefore <= 1);
                    CHECK(got == static_cast<std::size_t>(n) || q.kept || !q.queued.empty() ||
                          q.ends > endsBefore);
                    compare(b.data(), got);
                    break;
                }
                case 3: {  // one character
                    try {
                        const int c = in.get();
                        CHECK((c == EOF) == (q.ends > endsBefore));
                        if (c == EOF) break;
                        const char ch = static_cast<char>(c);
                        compare(&ch, 1);
                    } catch (const sockerr& e) {
                        CHECK(isExpected(e));
                    }
                    break;
                }
                case 4: {  // a look at the next character
                    try {
                        const int c = in.peek();
                        CHECK((c == EOF) == (q.ends > endsBefore));
                        if (c == EOF) break;
                        CHECK(pos < q.taken.size() && static_cast<char>(c) == q.taken[pos]);
                    } catch (const sockerr& e) {
                        CHECK(isExpected(e));
                    }
                    break;
                }
                case 5:  // read ahead, without waiting
                    buf.mayberead();
                    CHECK(q.ends == endsBefore);
                    break;
            }
            settled();
        }

        // Everything still to come arrives: the buffered bytes are taken in
        // one block, and each refill is the one-character read's.
        for (std::size_t round = 0;; ++round) {
            CHECK(round < 100000);
            q.pump();
            const int buffered = buf.showmanyc();
            if (buffered > 0) {
                std::vector<char> b(static_cast<std::size_t>(buffered));
                CHECK(in.read(b.data(), buffered).gcount() == buffered);
                compare(b.data(), b.size());
            } else if (q.queued.empty() && q.pending.empty()) {
                break;
            } else {
                // A failure kept by the last read comes first; an empty
                // datagram is an end of the stream.
                const int kept = q.kept, endsBefore = q.ends;
                int c = EOF;
                try {
                    c = in.get();
                } catch (const sockerr& e) {
                    CHECK(e.serrno() == kept);
                    settled();
                    continue;
                }
                CHECK((c == EOF) == (q.ends > endsBefore));
                if (c == EOF) {
                    settled();
                    continue;
                }
                const char ch = static_cast<char>(c);
                compare(&ch, 1);
            }
            settled();
        }
        CHECK(q.queued.empty() && q.pending.empty());
        CHECK(pos == q.taken.size());
    }
    if (q.cuts == 0) CHECK(q.taken == q.sent);
    ::close(fds[1]);
    return 0;
}
