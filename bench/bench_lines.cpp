// Line-oriented traffic: one side writes lines of 64 bytes with <<, the other
// reads them with getline; then request and reply of short lines. Each peer
// runs both ends over the same kind of connected socket.
#include <cstdlib>
#include <thread>

#include "common.h"
#include "peers.h"

namespace {

using namespace bench;

template <class Peer>
void lines(benchmark::State& state, Transport t, long count) {
    for (auto _ : state) {
        try {
            auto [a, b] = connectedPair(t);
            const auto t0 = Clock::now();
            std::thread writer([fd = a, t, count] { Peer::writeLines(fd, t, count); });
            const long got = Peer::readLines(b, t, count);
            writer.join();
            state.SetIterationTime(secondsSince(t0));
            if (got != count * 64) throw std::runtime_error("short read");
        } catch (const std::exception& e) {
            skipWith(state, e);
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * count * 64);
    state.counters["maxrss_kib"] = static_cast<double>(peakRssKiB());
}

template <class Peer>
void requestReply(benchmark::State& state, Transport t, long count) {
    for (auto _ : state) {
        try {
            auto [a, b] = connectedPair(t);
            const auto t0 = Clock::now();
            std::thread server([fd = b, t] { Peer::serve(fd, t); });
            const long got = Peer::ask(a, t, count, t0 + std::chrono::seconds(2));
            server.join();
            const double secs = secondsSince(t0);
            state.SetIterationTime(secs);
            if (got <= 0) throw std::runtime_error("no replies");
            // The time of one exchange, comparable also for a run cut short.
            state.counters["us_per_exchange"] = secs * 1e6 / static_cast<double>(got);
            state.counters["exchanges"] = static_cast<double>(got);
            state.counters["requested"] = static_cast<double>(count);
        } catch (const std::exception& e) {
            skipWith(state, e);
            return;
        }
    }
}

template <class Peer>
void registerRequestReply(Transport t) {
    const long requests = scaled(20000);
    benchmark::RegisterBenchmark(("reqrep/" + std::string(name(t)) + "/" + Peer::name).c_str(),
                                 [=](benchmark::State& s) { requestReply<Peer>(s, t, requests); })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

template <class Peer>
void registerPeer(Transport t) {
    const long lineCount = scaled(1000000);
    benchmark::RegisterBenchmark(("lines/" + std::string(name(t)) + "/" + Peer::name).c_str(),
                                 [=](benchmark::State& s) { lines<Peer>(s, t, lineCount); })
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    registerRequestReply<Peer>(t);
}

// How cost grows with the amount: the same line traffic at 1, 10 and 100 MiB.
void registerGrowth() {
    for (const long mib : {1L, 10L, 100L}) {
        const long count = mib * 1024 * 1024 / 64;
        benchmark::RegisterBenchmark(
            ("growth_lines/tcp/seqio/" + std::to_string(mib)).c_str(),
            [=](benchmark::State& s) { lines<Seqio>(s, Transport::tcp, count); })
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
}

const int registered = [] {
    for (const Transport t : {Transport::tcp, Transport::unixpair}) {
        registerPeer<Seqio>(t);
        registerPeer<Asio>(t);
        registerPeer<Poco_>(t);
        registerPeer<StdioFilebuf>(t);
    }
    registerRequestReply<AsioNoDelay>(Transport::tcp);
    registerGrowth();
    return 0;
}();

}  // namespace
