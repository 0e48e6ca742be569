// Shared by the fuzz targets: a check that names what failed, a peer that
// delivers its text in the pieces and pauses the input chooses and then
// closes its sending side, the frame of a run that waits for peers (a
// watchdog and a check that no socket is left open), and a standard output
// that goes nowhere (the readers print every line).
//
// A paced input begins with a control segment, then the peer's text:
//   byte c          c & 0x1f: the number of step bytes that follow;
//                   c & 0x20: the reader runs with a receive time-out of 0
//                   seconds where its path has a time-out (a reader that
//                   finds nothing at hand then gets sockerr 10060)
//   c & 0x1f steps  each one piece of the text and what follows it:
//                   s & 0x0f the piece's length, 1 to 8, then 16, 32, ...
//                   2048; s >> 4: 0-5 nothing, 6-9 a yield, 10-13 a wait
//                   until the reader has taken everything sent so far (on
//                   TCP a pause of 50 microseconds), 14-15 that wait and a
//                   pause of 20 or 100 microseconds
// The steps repeat over the text for at most 32 pieces; the rest goes in
// one. Without steps the whole text is there before the reader starts. The
// waits are bounded, so a reader that stopped reading slows a run down by a
// few milliseconds at most.
#ifndef SEQIO_FUZZ_FUZZPEER_H
#define SEQIO_FUZZ_FUZZPEER_H

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

[[noreturn]] inline void fuzz_fail(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}
#define CHECK(cond)                                        \
    do {                                                   \
        if (!(cond)) fuzz_fail(__FILE__, __LINE__, #cond); \
    } while (0)

// Inputs are cut to this, so that a peer's text always fits the pair's buffer.
constexpr std::size_t fuzz_max_said = 48 * 1024;

struct Pacing {
    bool quick_timeout = false;
    std::vector<std::uint8_t> steps;  // empty: everything at once
};

// Takes a control segment off the front of the input.
inline Pacing take_pacing(const std::uint8_t*& data, std::size_t& size) {
    Pacing p;
    if (size == 0) return p;
    const std::uint8_t c = *data++;
    --size;
    p.quick_timeout = (c & 0x20) != 0;
    std::size_t n = c & 0x1f;
    if (n > size) n = size;
    p.steps.assign(data, data + n);
    data += n;
    size -= n;
    return p;
}

// A control segment and the peer's text, cut to fuzz_max_said.
struct PacedText {
    Pacing pacing;
    std::string said;
};

inline PacedText paced_text(const std::uint8_t* data, std::size_t size) {
    PacedText t;
    t.pacing = take_pacing(data, size);
    t.said.assign(reinterpret_cast<const char*>(data), size < fuzz_max_said ? size : fuzz_max_said);
    return t;
}

inline PacedText paced_text(const std::string& raw) {
    return paced_text(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
}

// Waits until the receiver has taken everything sent on fd, at most 2 ms. A
// local socket's send queue empties when the reader takes the bytes; TCP
// tells only when the other side's system has them, so there the wait is a
// pause of 50 microseconds.
inline void wait_taken(int fd) {
    int domain = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain != AF_UNIX) {
        ::usleep(50);
        return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) == -1 || queued == 0) return;
        if (std::chrono::steady_clock::now() >= until) return;
        ::usleep(10);  // not a spin: the reader needs the processor
    }
}

// The pauses are microseconds: a peer thread sleeps without the usual 50
// microseconds of slack.
inline void exact_sleeps() { ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

// Sends text on fd as the pacing says. False when the receiver has gone.
inline bool deliver(int fd, const std::string& text, const Pacing& pacing) {
    std::size_t done = 0;
    for (std::size_t piece = 0; done < text.size(); ++piece) {
        std::size_t len = text.size() - done;
        std::uint8_t pause = 0;
        if (!pacing.steps.empty() && piece < 32) {
            const std::uint8_t s = pacing.steps[piece % pacing.steps.size()];
            const unsigned code = s & 0x0f;
            const std::size_t want = code < 8 ? code + 1 : std::size_t{1} << (code - 4);
            if (want < len) len = want;
            pause = s >> 4;
        }
        while (len > 0) {
            const ssize_t n = ::send(fd, text.data() + done, len, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
            len -= static_cast<std::size_t>(n);
        }
        if (pause >= 6 && pause <= 9) ::sched_yield();
        if (pause >= 10) wait_taken(fd);
        if (pause >= 14) ::usleep(pause == 14 ? 20 : 100);
    }
    return true;
}

// A connected pair: `near` is for the reader under test, which takes it over;
// `far` delivers `said` as the pacing says and then shuts its sending side,
// so the reader sees the text and then the end. Without steps everything is
// sent at once before the constructor returns; otherwise a thread delivers
// it, and the destructor waits for that thread.
class SaidPeer {
public:
    explicit SaidPeer(const std::string& said, const Pacing& pacing = {}) {
        int fds[2];
        CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
        near = fds[0];
        far = fds[1];
        // The whole text fits the pair's buffer, so the peer never waits for
        // the reader, and a reader that has closed its end ends the peer.
        if (pacing.steps.empty()) {
            CHECK(deliver(far, said, pacing));
            CHECK(::shutdown(far, SHUT_WR) == 0);
        } else {
            talker = std::thread([this, said, pacing] {
                exact_sleeps();
                if (deliver(far, said, pacing)) ::shutdown(far, SHUT_WR);
            });
        }
    }
    explicit SaidPeer(const PacedText& t) : SaidPeer(t.said, t.pacing) {}
    ~SaidPeer() {
        if (talker.joinable()) talker.join();
        ::close(far);
    }
    SaidPeer(const SaidPeer&) = delete;
    SaidPeer& operator=(const SaidPeer&) = delete;

    // What the reader wrote back, without waiting.
    std::string heard() const {
        std::string all;
        char block[4096];
        for (;;) {
            const ssize_t n = ::recv(far, block, sizeof block, MSG_DONTWAIT);
            if (n <= 0) break;
            all.append(block, static_cast<std::size_t>(n));
        }
        return all;
    }

    int near = -1;
    int far = -1;

private:
    std::thread talker;
};

// After a receive time-out, waits (at most 100 ms) for the peer to say more
// on fd, so that a retry does not spin through the peer's pause.
inline void wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 100);
}

// Declared first in a run of a target whose reader waits for a peer, so
// that it is destroyed last.
//
// libFuzzer's time-out check is a SIGALRM every few seconds, and a signal
// cuts a waiting socket call short (sockerr 10004), which no peer of the
// code under test would cause. So the fuzzing thread, and the peers it
// starts, block that signal; libFuzzer then no longer sees a run that hangs
// (it acts on the signal only on the fuzzing thread), and a watchdog thread
// of our own takes that over: a run that lasts 20 seconds is aborted, and
// libFuzzer writes its input out as a crash.
//
// At the end of the run as many sockets are open as after the first run
// (which opens what stays for good, such as a listener), so the run leaked
// none. Only sockets are counted: the sanitizer's symbolizer keeps pipes of
// its own open once it has started.
class FuzzRun {
public:
    FuzzRun() {
        static const bool once = [] {
            sigset_t alarm;
            sigemptyset(&alarm);
            sigaddset(&alarm, SIGALRM);
            CHECK(pthread_sigmask(SIG_BLOCK, &alarm, nullptr) == 0);
            std::thread(watch).detach();
            return true;
        }();
        (void)once;
        started().store(now_ms());
    }
    ~FuzzRun() {
        started().store(0);
        static int first = -1;
        const int n = sockets();
        if (first < 0) first = n;
        CHECK(n == first);
    }
    FuzzRun(const FuzzRun&) = delete;
    FuzzRun& operator=(const FuzzRun&) = delete;

private:
    static std::atomic<long long>& started() {
        static std::atomic<long long> at{0};  // 0: no run going on
        return at;
    }
    static long long now_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    [[noreturn]] static void watch() {
        for (;;) {
            ::sleep(1);
            const long long at = started().load();
            if (at != 0 && now_ms() - at > 20000) {
                std::fprintf(stderr, "a run has waited for 20 seconds: something waits for ever\n");
                std::abort();
            }
        }
    }
    static int sockets() {
        DIR* d = ::opendir("/proc/self/fd");
        CHECK(d != nullptr);
        int n = 0;
        while (const dirent* e = ::readdir(d)) {
            const std::string path = std::string("/proc/self/fd/") + e->d_name;
            char target[16];
            const ssize_t len = ::readlink(path.c_str(), target, sizeof target);
            if (len >= 7 && std::string(target, 7) == "socket:") ++n;
        }
        ::closedir(d);
        return n;
    }
};

// Standard output into nothing, for the life of the object.
class QuietStdout {
public:
    QuietStdout() : saved(std::cout.rdbuf(&sink)) {}
    ~QuietStdout() { std::cout.rdbuf(saved); }

private:
    class Sink : public std::streambuf {
    protected:
        int_type overflow(int_type c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    } sink;
    std::streambuf* saved;
};

#endif
