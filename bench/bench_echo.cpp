// The echo server under concurrent clients: seqio's echo::echobuf serving
// through serve_clients beside the bound (a thread per client making the
// server's system calls: the mark query, a receive of at most 1024 bytes and
// a send of what came) and the echo service of inetd. All listen on
// 127.0.0.1 in a private network namespace (scripts/bench starts inetd there
// and runs this program inside it). The clients are plain sockets, the same
// for every server:
//   echo_throughput/<clients>: every client echoes 16 MiB (the units, in
//     KiB) at once, one thread sending and another receiving;
//   echo_latency/<clients>: every client makes 1000 round trips of a 64-byte
//     message, at once; compared on the p99 over all of them.
// `PROGRAM serve seqio|bound` runs only that server, in the foreground, for
// counting its system calls in a process of its own; clients of a run with
// SEQIO_BENCH_EXTERNAL_SERVERS=1 then find it instead of starting their own.
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common.h"
#include "echo.h"
#include "harness.h"

namespace {

using namespace bench;

constexpr int chunk = 16 * 1024;
constexpr int roundTrips = 1000;
constexpr int messageSize = 64;

constexpr int seqioPort = 7007;
constexpr int boundPort = 7008;

int inetdPort() {
    const char* p = std::getenv("SEQIO_BENCH_INETD_PORT");
    return p ? std::atoi(p) : 7;
}

bool externalServers() {
    const char* e = std::getenv("SEQIO_BENCH_EXTERNAL_SERVERS");
    return e && std::strcmp(e, "1") == 0;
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

// The bound's server: the calls of the library's direct transfers, a thread
// per client.
void boundServeClient(int fd) {
    char block[1024];
    for (;;) {
        int mark = 0;
        if (::ioctl(fd, SIOCATMARK, &mark) == -1) break;
        const ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n <= 0) break;
        try {
            sendAll(fd, block, n);
        } catch (const std::exception&) {
            break;
        }
    }
    ::close(fd);
}

[[noreturn]] void boundServe() {
    const int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(boundPort);
    if (lst == -1 || ::setsockopt(lst, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1 ||
        ::bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a) == -1 || ::listen(lst, 128) == -1)
        fail("bound server");
    for (;;) {
        const int fd = ::accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd == -1) continue;
        std::thread(boundServeClient, fd).detach();
    }
}

[[noreturn]] void seqioServe() {
    echo::echobuf server(protocol::tcp, 0);
    server.serve_clients(seqioPort);
    throw std::runtime_error("seqio echo server stopped");
}

// A server of this program, started once, on its own thread. It accepts for
// ever; the program's end stops it.
void startServer(void (*serve)(), int port) {
    std::thread([serve] {
        try {
            serve();
        } catch (...) {
        }
    }).detach();
    for (int i = 0; i < 100; ++i) {
        try {
            ::close(connectTo(port));
            return;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    throw std::runtime_error("echo server did not start");
}

int portOf(const std::string& server) {
    if (server == "inetd") return inetdPort();
    const bool seqio = server == "seqio";
    const int port = seqio ? seqioPort : boundPort;
    if (!externalServers()) {
        static bool seqioUp = false, boundUp = false;
        bool& up = seqio ? seqioUp : boundUp;
        if (!up) startServer(seqio ? seqioServe : boundServe, port);
        up = true;
    }
    return port;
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

Measure throughput(const std::string& server, int clients, long kib) {
    const long bytesPerClient = kib * 1024;
    const std::vector<int> fds = connectClients(portOf(server), clients);
    std::atomic<long> echoed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (const int fd : fds) {
        threads.emplace_back([fd, &go, bytesPerClient] {
            std::vector<char> block(chunk, 'e');
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            for (long left = bytesPerClient; left > 0; left -= chunk)
                sendAll(fd, block.data(), left < chunk ? left : chunk);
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
    const double secs = secondsSince(t0);
    for (const int fd : fds) ::close(fd);
    if (echoed.load() != bytesPerClient * clients) throw std::runtime_error("short echo");
    return {secs, kib * clients, {}};
}

Measure latency(const std::string& server, int clients) {
    std::vector<double> rtt(static_cast<size_t>(clients) * roundTrips);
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
    go.store(true, std::memory_order_release);
    for (auto& t : threads) t.join();
    for (const int fd : fds) ::close(fd);
    if (failed.load()) throw std::runtime_error("server closed early");
    std::sort(rtt.begin(), rtt.end());
    const double p50 = rtt[rtt.size() / 2], p99 = rtt[rtt.size() * 99 / 100];
    return {p99 / 1e6, 1, {{"p50_us", p50}, {"p99_us", p99}}};
}

const int registered = [] {
    for (const int n : {1, 16, 64}) {
        for (const char* server : {"seqio", "bound_raw", "inetd"}) {
            const std::string s = server, key = std::string(server) == "bound_raw" ? "bound" : s;
            addCase("echo_throughput/" + std::to_string(n), s, 16 * 1024,
                    [=](long kib) { return throughput(key, n, kib); });
            addCase("echo_latency/" + std::to_string(n), s, 1,
                    [=](long) { return latency(key, n); });
        }
    }
    addMode("serve", [](int argc, char** argv) {
        if (argc == 2 && std::strcmp(argv[1], "seqio") == 0) seqioServe();
        if (argc == 2 && std::strcmp(argv[1], "bound") == 0) boundServe();
        std::fprintf(stderr, "usage: serve seqio|bound\n");
        return 2;
    });
    return 0;
}();

}  // namespace
