// The echo protocol: serving one client directly over a socket pair, and the
// whole server (the framework's loop) against many concurrent clients. The
// EchoServer tests bind the "echo" port on any address, so they run only in
// the private network namespace of the end-to-end tests (e2e_echo_server).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "counting_echo.h"
#include "echo.h"

namespace {

using namespace std::chrono_literals;

static_assert(std::is_base_of_v<protocol::protocolbuf, echo::echobuf>);
static_assert(std::is_base_of_v<echo, becho> && std::is_base_of_v<std::iostream, becho>);
static_assert(!std::is_copy_constructible_v<becho> && !std::is_copy_constructible_v<echo>);

int openDescriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Reads until the end of the stream; bounded, to fail instead of hanging.
std::string readToEnd(int fd) {
    std::string got;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) {
            ADD_FAILURE() << "no data for 20 s";
            break;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

}  // namespace

TEST(EchoBuf, Identity) {
    becho e(protocol::tcp, 0);
    EXPECT_STREQ(e->rfc_name(), "echo");
    EXPECT_STREQ(e->rfc_doc(), "rfc862");
    EXPECT_STREQ(e->bindname(), "echo");
    EXPECT_STREQ(e->protocol_name(), "tcp");
    becho u(protocol::udp, 0);
    EXPECT_EQ(u->gettype(), sockbuf::sock_dgram);
}

TEST(EchoBuf, ServesOneClientAndClosesIt) {
    echo::echobuf listening(protocol::tcp, 0);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::string data(3000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(sendAll(sv[1], data.data(), data.size()));  // one write of 3000 bytes
    ::shutdown(sv[1], SHUT_WR);
    listening.serve_client_on_thread(sockbuf::sockdesc(sv[0]));
    EXPECT_EQ(::fcntl(sv[0], F_GETFD), -1);  // the connection is closed
    EXPECT_EQ(readToEnd(sv[1]), data);
    ::close(sv[1]);
    EXPECT_EQ(listening.localport(), 0);  // the listening buffer untouched
}

TEST(EchoBuf, AClientThatClosesAtOnceIsClosedAtOnce) {
    echo::echobuf listening(protocol::tcp, 0);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ::close(sv[1]);
    listening.serve_client_on_thread(sockbuf::sockdesc(sv[0]));
    EXPECT_EQ(::fcntl(sv[0], F_GETFD), -1);
}

// The library's own server, through serve_clients with a negative port (the
// "echo" service), against 64 concurrent clients each sending 1 MiB in writes
// of varied sizes while reading the echo: every byte back, in order; every
// connection closed afterwards; one client that resets its connection ends
// only its own thread.
TEST(EchoServer, ManyConcurrentClients) {
    if (!std::getenv("SEQIO_NETNS")) GTEST_SKIP() << "runs in the private network namespace";
    constexpr int clients = 64;
    constexpr size_t perClient = 1 << 20;
    const int fdsBefore = openDescriptors();
    {
        CountingEcho server;
        std::atomic<int> loopError{0};
        std::thread loop([&] {
            try {
                server.serve_clients(-1);
            } catch (const sockerr& e) {
                loopError = e.serrno();
            }
        });

        auto connectToServer = [&]() {
            for (int i = 0; i < 2000 && loopError == 0; ++i) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(7);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
                ::close(fd);
                std::this_thread::sleep_for(10ms);
            }
            return -1;
        };

        // A client that resets its connection in the middle.
        {
            const int fd = connectToServer();
            ASSERT_GE(fd, 0) << "loop error " << loopError;
            ASSERT_TRUE(sendAll(fd, "abc", 3));
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::close(fd);
        }

        // The server listens with a backlog of 5: a burst of 64 connects
        // overflows it, and the kernel then completes some of them only after
        // long retransmission delays. So the clients connect one after the
        // other, each proven served by a one-byte round trip, and only then
        // transfer all at once.
        std::vector<int> fds;
        for (int c = 0; c < clients; ++c) {
            const int fd = connectToServer();
            ASSERT_GE(fd, 0) << "client " << c << " cannot connect";
            fds.push_back(fd);
            char probe = 'p';
            ASSERT_TRUE(sendAll(fd, &probe, 1));
            pollfd p{fd, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 20000), 1) << "client " << c << " is not served";
            ASSERT_EQ(::recv(fd, &probe, 1, 0), 1);
        }

        std::atomic<int> good{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                const int fd = fds[static_cast<size_t>(c)];
                std::string data(perClient, '\0');
                std::mt19937 gen(static_cast<unsigned>(c));
                for (char& ch : data) ch = static_cast<char>(gen());
                std::thread writer([&] {
                    std::mt19937 sizes(static_cast<unsigned>(c) + 1000);
                    for (size_t at = 0; at < data.size();) {
                        const size_t n = std::min<size_t>(1 + sizes() % 9000, data.size() - at);
                        if (!sendAll(fd, data.data() + at, n)) break;
                        at += n;
                    }
                    ::shutdown(fd, SHUT_WR);
                });
                const std::string back = readToEnd(fd);
                writer.join();
                ::close(fd);
                if (back == data)
                    ++good;
                else
                    ADD_FAILURE() << "client " << c << ": " << back.size() << " bytes back";
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(good.load(), clients);
        // Every client thread is done with the listening buffer before it goes.
        EXPECT_TRUE(server.waitFinished(clients + 1, 60s));
        ::shutdown(server.fd(), SHUT_RDWR);
        loop.join();
        EXPECT_EQ(loopError.load(), 10022);
    }
    EXPECT_EQ(openDescriptors(), fdsBefore);
}
