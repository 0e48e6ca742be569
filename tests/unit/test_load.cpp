// Load on the library's echo server: many concurrent clients, each echoing a
// long stream through the library's own buffers, get every byte back in
// order; then thousands of connections, one after the other. Afterwards
// every descriptor is closed. The server binds a port on any address, so
// these tests run only in the private network namespace (e2e_load), where
// that address is loopback alone.
//
// The sizes can be scaled down for slow builds: SEQIO_LOAD_CLIENTS (256),
// SEQIO_LOAD_MIB per client (4) and SEQIO_LOAD_CONNECTIONS (10000).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "counting_echo.h"
#include "echo.h"
#include "handtest.h"

namespace {

using namespace std::chrono_literals;
using handtest::openDescriptors;

constexpr int port = 17007;

long setting(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

// A connection to the server, retried while its loop is starting.
int connectToServer() {
    for (int i = 0; i < 3000; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

// The server loop on a thread of its own, stopped by shutting its listening
// socket down, which makes the waiting accept fail. It is built only once
// the loop accepts: shut down before it listens, the loop would wait for
// ever. That first connection is a client served like any other.
class RunningServer {
public:
    RunningServer()
        : loop([this] {
              try {
                  server.serve_clients_on_thread(port);
              } catch (const sockerr& e) {
                  loopError = e.serrno();
              }
          }) {
        const int probe = connectToServer();
        if (probe < 0) std::abort();  // nothing listens: the test cannot go on or end
        ::close(probe);
    }
    ~RunningServer() {
        ::shutdown(server.fd(), SHUT_RDWR);
        loop.join();
    }
    // Waits until `clients` connections besides the first are done with.
    bool waitServed(long clients) { return server.waitFinished(clients + 1, 120s); }

    CountingEcho server;
    std::atomic<int> loopError{0};

private:
    std::thread loop;
};

// Each client's bytes, made again on the reading side to compare.
class Stream {
public:
    explicit Stream(unsigned seed) : x(seed * 2654435761u + 1) {}
    void fill(char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            p[i] = static_cast<char>(x);
        }
    }

private:
    unsigned x;
};

// A connection the server has accepted and serves: one byte has made the
// round trip. The server listens with a backlog of 5, and the kernel resets
// connections that a burst leaves waiting past it, so the clients connect
// one after another and only then stream all at once.
int servedConnection() {
    const int fd = connectToServer();
    char c = 'h';
    if (fd < 0 || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1 || ::recv(fd, &c, 1, MSG_WAITALL) != 1 ||
        c != 'h') {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// One client: writes its stream through an output buffer on one thread and
// reads the echo through an input buffer on another, each over its own
// descriptor of the one connection. Returns the bytes that came back right.
std::size_t echoClient(int fd, unsigned id, std::size_t total) {
    std::thread writer([id, total, out = ::dup(fd)] {
        sockinetbuf ob(sockbuf::sockdesc(out), 2);
        Stream s(id);
        std::vector<char> block(9000);
        for (std::size_t at = 0, n = 1; at < total; at += n, n = n * 7 % 8999 + 1) {
            n = std::min(n, total - at);
            s.fill(block.data(), n);
            ob.sputn(block.data(), static_cast<int>(n));
        }
        ob.sync();
        ob.shutdown(sockbuf::shut_write);  // the server then ends the echo
    });
    sockinetbuf ib(sockbuf::sockdesc(fd), 1);
    Stream s(id);
    std::vector<char> got(7001), want(7001);
    std::size_t right = 0;
    for (;;) {
        const int n = ib.sgetn(got.data(), static_cast<int>(got.size()));
        if (n <= 0) break;
        s.fill(want.data(), static_cast<std::size_t>(n));
        if (!std::equal(got.begin(), got.begin() + n, want.begin())) {
            // Reading on keeps the writer and the server from waiting for ever.
            right = 0;
            continue;
        }
        right += static_cast<std::size_t>(n);
    }
    writer.join();
    return right;
}

TEST(EchoLoad, ConcurrentClientsGetEveryByteBackInOrder) {
    if (!std::getenv("SEQIO_NETNS")) GTEST_SKIP() << "runs in the private network namespace";
    const long clients = setting("SEQIO_LOAD_CLIENTS", 256);
    const std::size_t perClient = static_cast<std::size_t>(setting("SEQIO_LOAD_MIB", 4)) << 20;
    const int before = openDescriptors();
    {
        RunningServer run;
        std::vector<int> fds;
        for (long c = 0; c < clients; ++c) {
            fds.push_back(servedConnection());
            ASSERT_GE(fds.back(), 0)
                << "client " << c << " not served; loop error " << run.loopError;
        }
        std::vector<std::size_t> right(static_cast<std::size_t>(clients));
        std::vector<std::thread> threads;
        for (long c = 0; c < clients; ++c)
            threads.emplace_back(
                [&, c] { right[c] = echoClient(fds[c], static_cast<unsigned>(c), perClient); });
        for (auto& t : threads) t.join();
        for (long c = 0; c < clients; ++c) EXPECT_EQ(right[c], perClient) << "client " << c;
        EXPECT_TRUE(run.waitServed(clients)) << "client threads still running";
        EXPECT_EQ(run.loopError.load(), 0);
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(EchoLoad, ConnectionsOneAfterAnotherLeaveNoDescriptor) {
    if (!std::getenv("SEQIO_NETNS")) GTEST_SKIP() << "runs in the private network namespace";
    const long connections = setting("SEQIO_LOAD_CONNECTIONS", 10000);
    const int before = openDescriptors();
    {
        RunningServer run;
        long answered = 0;
        for (long i = 0; i < connections; ++i) {
            biosockinet c(sockbuf::sock_stream);
            c->connect("127.0.0.1", port);
            const char sent = static_cast<char>('a' + i % 26);
            c << sent << std::flush;
            if (c.get() == sent) ++answered;
        }
        EXPECT_EQ(answered, connections);
        EXPECT_TRUE(run.waitServed(connections)) << "client threads still running";
        EXPECT_EQ(openDescriptors(), before + 1) << "only the listening socket is still open";
    }
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
