// Bulk transfer over TCP loopback in 64 KiB blocks: a biosockinet's read and
// write, the bound (the library's system calls through a minimal streambuf
// and with plain copies), and raw send and recv loops of the same block
// size, the physical limit.
#include <vector>

#include "bound.h"
#include "common.h"
#include "harness.h"
#include "sockinet.h"

namespace {

using namespace bench;

// The size of every block; bulk checks the received total against blocks * blockSize, so each peer
// must move exactly this many bytes per block.
constexpr int blockSize = 64 * 1024;

struct Seqio {
    static void send(int fd, long blocks) {
        std::vector<char> block(blockSize, 'x');
        biosockinet s{sockbuf::sockdesc(fd)};
        for (long i = 0; i < blocks; ++i) s.write(block.data(), blockSize);
        // Pushes out whatever the stream still holds, so the receiver's count can reach blocks *
        // blockSize.
        s.flush();
    }
    static long receive(int fd) {
        std::vector<char> block(blockSize);
        biosockinet s{sockbuf::sockdesc(fd)};
        // Each read asks for a whole block; at the end of the stream it comes back short, with
        // gcount holding the tail. The loop stops on the first read that yields nothing, so 16384
        // full blocks total 1073741824.
        long total = 0;
        while (s.read(block.data(), blockSize), s.gcount() > 0) total += s.gcount();
        return total;
    }
};

// A biosockinet's regions (both directions: 4096 bytes each way).
struct BoundStreambuf {
    using Buf = bound::Buf<bound::SocketDevice>;
    // Buf closes its descriptor in its destructor after flushing, which gives the receiver its end
    // of stream. Opened for both directions, each region is 4096 bytes. A 64 KiB write is 16 whole
    // regions, so regionWrite sends it straight from the block and the region stays empty.
    static void send(int fd, long blocks) {
        std::vector<char> block(blockSize, 'x');
        Buf b(fd, std::ios::in | std::ios::out);
        std::iostream s(&b);
        for (long i = 0; i < blocks; ++i) s.write(block.data(), blockSize);
        s.flush();
    }
    static long receive(int fd) {
        std::vector<char> block(blockSize);
        Buf b(fd, std::ios::in | std::ios::out);
        std::iostream s(&b);
        long total = 0;
        while (s.read(block.data(), blockSize), s.gcount() > 0) total += s.gcount();
        return total;
    }
};

struct BoundRaw {
    static void send(int fd, long blocks) {
        std::vector<char> block(blockSize, 'x');
        const bound::SocketDevice dev{fd};
        // Both directions split the 8192 bytes into 4096 for input and 4096 for output.
        bound::Area area(std::ios::in | std::ios::out);
        for (long i = 0; i < blocks; ++i)
            bound::regionWrite(dev, area.put, block.data(), blockSize);
        // The close comes before fail, so the descriptor is closed whether the flush worked or
        // not.
        const bool flushed = bound::regionFlush(dev, area.put);
        ::close(fd);
        if (!flushed) fail("send");
    }
    static long receive(int fd) {
        std::vector<char> block(blockSize);
        const bound::SocketDevice dev{fd};
        bound::Area area(std::ios::in | std::ios::out);
        long total = 0;
        // regionRead returns 0 once recv reports the end, which ends the loop.
        for (long n; (n = bound::regionRead(dev, area.get, block.data(), blockSize)) > 0;)
            total += n;
        ::close(fd);
        return total;
    }
};

// What a careful C programmer writes: a loop over short transfers per block.
struct Raw {
    static void send(int fd, long blocks) {
        std::vector<char> block(blockSize, 'x');
        for (long i = 0; i < blocks; ++i) {
            for (int done = 0; done < blockSize;) {
                // The loop resumes after a short send, and MSG_NOSIGNAL turns a closed peer into
                // an error instead of SIGPIPE.
                const ssize_t n = ::send(fd, block.data() + done, blockSize - done, MSG_NOSIGNAL);
                if (n <= 0) fail("send");
                done += static_cast<int>(n);
            }
        }
        ::close(fd);
    }
    static long receive(int fd) {
        std::vector<char> block(blockSize);
        long total = 0;
        for (;;) {
            // Fills one block until it is full or recv returns 0. A partial block is still counted
            // and then ends the outer loop: a last block of 1000 bytes adds 1000 and stops.
            int done = 0;
            while (done < blockSize) {
                const ssize_t n = ::recv(fd, block.data() + done, blockSize - done, 0);
                if (n < 0) fail("recv");
                if (n == 0) break;
                done += static_cast<int>(n);
            }
            total += done;
            if (done < blockSize) break;
        }
        ::close(fd);
        return total;
    }
};

// The sender closes its socket when done: the receiver reads to the end.
template <class Peer>
Measure bulk(long blocks) {
    // Both sockets are connected TCP; a goes to the sender thread and b stays here.
    auto [a, b] = connectedPair(Transport::tcp);
    // The clock starts before the sender thread exists, so its start is timed too.
    const auto t0 = Clock::now();
    Side sender([fd = a, blocks] { Peer::send(fd, blocks); });
    const long got = Peer::receive(b);
    sender.join();
    // Measured in blocks, with the seconds taken before the check.
    Measure m{secondsSince(t0), blocks, {}};
    if (got != blocks * blockSize) throw std::runtime_error("short transfer");
    m.extra["maxrss_kib"] = static_cast<double>(peakRssKiB());
    return m;
}

const int registered = [] {
    // With scaled leaving it unchanged, (1 << 30) / 65536 = 16384 blocks.
    const long gib = scaled(1L << 30) / blockSize;
    addCase("bulk/tcp", "seqio", gib, bulk<Seqio>);
    addCase("bulk/tcp", "bound_streambuf", gib, bulk<BoundStreambuf>);
    addCase("bulk/tcp", "bound_raw", gib, bulk<BoundRaw>);
    addCase("bulk/tcp", "raw_socket", gib, bulk<Raw>);
    // (mib << 20) / 65536 gives 16, 160 and 1600 blocks.
    for (const long mib : {1L, 10L, 100L})
        addCase("growth_bulk/" + std::to_string(mib), "seqio", (mib << 20) / blockSize,
                bulk<Seqio>);
    // registered runs this lambda during static initialization, so the cases exist before main.
    return 0;
}();

}  // namespace
