// Bulk transfer over TCP loopback in 64 KiB blocks: a biosockinet's read and
// write against raw send and recv of the same block size, the physical limit.
#include <cstdlib>
#include <thread>
#include <vector>

#include "common.h"
#include "sockinet.h"

namespace {

using namespace bench;

constexpr int blockSize = 64 * 1024;

struct Seqio {
    static void send(int fd, long blocks) {
        std::vector<char> block(blockSize, 'x');
        biosockinet s{sockbuf::sockdesc(fd)};
        for (long i = 0; i < blocks; ++i) s.write(block.data(), blockSize);
        s.flush();
    }
    static long receive(int fd) {
        std::vector<char> block(blockSize);
        biosockinet s{sockbuf::sockdesc(fd)};
        long total = 0;
        while (s.read(block.data(), blockSize), s.gcount() > 0) total += s.gcount();
        return total;
    }
};

// What a careful C programmer writes: a loop over short transfers per block.
struct Raw {
    static void send(int fd, long blocks) {
        std::vector<char> block(blockSize, 'x');
        for (long i = 0; i < blocks; ++i) {
            for (int done = 0; done < blockSize;) {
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

template <class Side>
void bulk(benchmark::State& state, long bytes) {
    const long blocks = bytes / blockSize;
    for (auto _ : state) {
        try {
            auto [a, b] = connectedPair(Transport::tcp);
            const auto t0 = Clock::now();
            // The sender closes its socket when done: the receiver reads to the end.
            std::thread sender([fd = a, blocks] { Side::send(fd, blocks); });
            const long got = Side::receive(b);
            sender.join();
            state.SetIterationTime(secondsSince(t0));
            if (got != blocks * blockSize) throw std::runtime_error("short transfer");
        } catch (const std::exception& e) {
            skipWith(state, e);
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * blocks * blockSize);
    state.counters["maxrss_kib"] = static_cast<double>(peakRssKiB());
}

const int registered = [] {
    const long gib = scaled(1L << 30);
    benchmark::RegisterBenchmark("bulk/tcp/seqio",
                                 [=](benchmark::State& s) { bulk<Seqio>(s, gib); })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("bulk/tcp/raw", [=](benchmark::State& s) { bulk<Raw>(s, gib); })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    for (const long mib : {1L, 10L, 100L}) {
        benchmark::RegisterBenchmark(("growth_bulk/tcp/seqio/" + std::to_string(mib)).c_str(),
                                     [=](benchmark::State& s) { bulk<Seqio>(s, mib << 20); })
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}();

}  // namespace
