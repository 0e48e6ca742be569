// The echo server under concurrent clients: seqio's echo::echobuf serving
// through serve_clients beside the echo service of inetd. Both listen on
// 127.0.0.1 in a private network namespace (scripts/bench starts inetd there
// and runs this program inside it). The clients are plain sockets, the same
// for both servers:
//   echo_throughput/<server>/<clients>: every client echoes 16 MiB at once
//     (one thread sends, another receives), aggregate bytes per second;
//   echo_latency/<server>/<clients>: every client makes 1000 round trips of
//     a 64-byte message, at once; counters p50_us and p99_us over all of them.
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common.h"
#include "echo.h"

namespace {

using namespace bench;

constexpr long bytesPerClient = 16L << 20;
constexpr int chunk = 16 * 1024;
constexpr int roundTrips = 1000;
constexpr int messageSize = 64;

int seqioPort() { return 7007; }

int inetdPort() {
    const char* p = std::getenv("SEQIO_BENCH_INETD_PORT");
    return p ? std::atoi(p) : 7;
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) fail("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == -1) {
        ::close(fd);
        fail("connect");
    }
    return fd;
}

void sendAll(int fd, const char* p, long n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, static_cast<size_t>(n), MSG_NOSIGNAL);
        if (w <= 0) fail("send");
        p += w;
        n -= w;
    }
}

// Receives exactly n bytes; false when the server closed first.
bool recvAll(int fd, char* p, long n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, static_cast<size_t>(n), 0);
        if (r < 0) fail("recv");
        if (r == 0) return false;
        p += r;
        n -= r;
    }
    return true;
}

// seqio's server, started once for the whole program, on its own thread.
// It accepts for ever; the program's end stops it.
void startSeqioServer() {
    static const bool started = [] {
        auto* server = new echo::echobuf(protocol::tcp, 0);
        std::thread([server] {
            try {
                server->serve_clients(seqioPort());
            } catch (...) {
            }
        }).detach();
        for (int i = 0; i < 100; ++i) {
            try {
                ::close(connectTo(seqioPort()));
                return true;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        return false;
    }();
    if (!started) throw std::runtime_error("seqio echo server did not start");
}

int portOf(const std::string& server) {
    if (server == "seqio") {
        startSeqioServer();
        return seqioPort();
    }
    return inetdPort();
}

// Connects n clients and makes one round trip on each, so that the server
// has accepted every one of them (inetd forks a process per connection)
// before anything is timed.
std::vector<int> connectClients(int port, int n) {
    std::vector<int> fds;
    char msg[messageSize] = {};
    for (int i = 0; i < n; ++i) {
        fds.push_back(connectTo(port));
        sendAll(fds.back(), msg, messageSize);
        if (!recvAll(fds.back(), msg, messageSize)) fail("warm-up");
    }
    return fds;
}

void throughput(benchmark::State& state, const std::string& server, int clients) {
    for (auto _ : state) {
        try {
            const std::vector<int> fds = connectClients(portOf(server), clients);
            std::atomic<long> echoed{0};
            std::atomic<bool> go{false};
            std::vector<std::thread> threads;
            for (const int fd : fds) {
                threads.emplace_back([fd, &go] {
                    std::vector<char> block(chunk, 'e');
                    while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
                    for (long left = bytesPerClient; left > 0; left -= chunk)
                        sendAll(fd, block.data(), chunk);
                    ::shutdown(fd, SHUT_WR);
                });
                threads.emplace_back([fd, &go, &echoed] {
                    std::vector<char> block(chunk);
                    while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
                    long got = 0;
                    for (ssize_t r; (r = ::recv(fd, block.data(), chunk, 0)) > 0;) got += r;
                    echoed += got;
                });
            }
            const auto t0 = Clock::now();
            go.store(true, std::memory_order_release);
            for (auto& t : threads) t.join();
            state.SetIterationTime(secondsSince(t0));
            for (const int fd : fds) ::close(fd);
            if (echoed.load() != bytesPerClient * clients) throw std::runtime_error("short echo");
        } catch (const std::exception& e) {
            skipWith(state, e);
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * bytesPerClient * clients);
}

void latency(benchmark::State& state, const std::string& server, int clients) {
    std::vector<double> rtt(static_cast<size_t>(clients) * roundTrips);
    for (auto _ : state) {
        try {
            const std::vector<int> fds = connectClients(portOf(server), clients);
            std::atomic<bool> go{false};
            std::atomic<int> failed{0};
            std::vector<std::thread> threads;
            for (int c = 0; c < clients; ++c) {
                threads.emplace_back(
                    [fd = fds[c], slot = &rtt[static_cast<size_t>(c) * roundTrips], &go, &failed] {
                        char msg[messageSize] = {};
                        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
                        for (int i = 0; i < roundTrips; ++i) {
                            const auto t0 = Clock::now();
                            sendAll(fd, msg, messageSize);
                            if (!recvAll(fd, msg, messageSize)) {
                                ++failed;
                                return;
                            }
                            slot[i] = secondsSince(t0) * 1e6;
                        }
                    });
            }
            const auto t0 = Clock::now();
            go.store(true, std::memory_order_release);
            for (auto& t : threads) t.join();
            state.SetIterationTime(secondsSince(t0));
            for (const int fd : fds) ::close(fd);
            if (failed.load()) throw std::runtime_error("server closed early");
        } catch (const std::exception& e) {
            skipWith(state, e);
            return;
        }
    }
    std::sort(rtt.begin(), rtt.end());
    state.counters["p50_us"] = rtt[rtt.size() / 2];
    state.counters["p99_us"] = rtt[rtt.size() * 99 / 100];
}

const int registered = [] {
    for (const char* server : {"seqio", "inetd"}) {
        for (const int n : {1, 16, 64}) {
            const std::string s = server, tail = s + "/" + std::to_string(n);
            benchmark::RegisterBenchmark(("echo_throughput/" + tail).c_str(),
                                         [=](benchmark::State& st) { throughput(st, s, n); })
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("echo_latency/" + tail).c_str(),
                                         [=](benchmark::State& st) { latency(st, s, n); })
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    }
    return 0;
}();

}  // namespace
