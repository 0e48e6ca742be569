// Shared pieces of the benchmarks: connected socket pairs, a stopwatch,
// the peak resident size, and a thread that runs the other end of a case.
#ifndef SEQIO_BENCH_COMMON_H
#define SEQIO_BENCH_COMMON_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace bench {

// A count divided by SEQIO_BENCH_SCALE, for a quick run of every case.
inline long scaled(long n) {
    const char* s = std::getenv("SEQIO_BENCH_SCALE");
    const long div = s ? std::atol(s) : 1;
    return div > 1 ? n / div : n;
}

enum class Transport { tcp, unixpair };

inline const char* name(Transport t) { return t == Transport::tcp ? "tcp" : "socketpair"; }

[[noreturn]] inline void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Two connected stream sockets: over TCP on 127.0.0.1 (a listener on a port
// the system picks, closed once the connection is made), or a socketpair.
inline std::pair<int, int> connectedPair(Transport t) {
    int fds[2];
    if (t == Transport::unixpair) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == -1) fail("socketpair");
        return {fds[0], fds[1]};
    }
    const int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lst == -1) fail("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a) == -1 || ::listen(lst, 1) == -1 ||
        ::getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len) == -1)
        fail("listen");
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c == -1 || ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == -1) fail("connect");
    const int s = ::accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
    if (s == -1) fail("accept");
    ::close(lst);
    return {c, s};
}

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Peak resident size of this process so far, in KiB.
inline long peakRssKiB() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// A thread whose failure is kept for join() to throw, instead of ending the
// program.
class Side {
public:
    template <class Fn>
    explicit Side(Fn fn)
        : t_([this, fn]() mutable {
              try {
                  fn();
              } catch (...) {
                  err_ = std::current_exception();
              }
          }) {}
    ~Side() {
        if (t_.joinable()) t_.join();
    }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;
    void join() {
        t_.join();
        if (err_) std::rethrow_exception(err_);
    }

private:
    std::exception_ptr err_;
    std::thread t_;
};

// A 63-character line of printable text; with its '\n' 64 bytes.
inline const char* line63() {
    static const char text[] = "seqio-bench line of sixty-three characters: 0123456789abcdefghi";
    static_assert(sizeof text == 64);
    return text;
}

}  // namespace bench

#endif
