// Shared by the fuzz targets: a check that names what failed, a socket pair
// whose far end plays a peer that has said everything it will say, and a
// standard output that goes nowhere (the readers print every line).
#ifndef SEQIO_FUZZ_FUZZPEER_H
#define SEQIO_FUZZ_FUZZPEER_H

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>

[[noreturn]] inline void fuzz_fail(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}
#define CHECK(cond)                                        \
    do {                                                   \
        if (!(cond)) fuzz_fail(__FILE__, __LINE__, #cond); \
    } while (0)

// A connected pair: `near` is for the reader under test, which takes it over;
// `far` has already sent `said` and shut its sending side, so the reader sees
// the data and then the end, and never waits on anyone.
class SaidPeer {
public:
    explicit SaidPeer(const std::string& said) {
        int fds[2];
        CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
        near = fds[0];
        far = fds[1];
        // The whole input fits the pair's buffer, so this never blocks.
        std::size_t done = 0;
        while (done < said.size()) {
            const ssize_t n = ::send(far, said.data() + done, said.size() - done, MSG_NOSIGNAL);
            CHECK(n > 0);
            done += static_cast<std::size_t>(n);
        }
        CHECK(::shutdown(far, SHUT_WR) == 0);
    }
    ~SaidPeer() { ::close(far); }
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
};

// Inputs are cut to this, so that a peer's data always fits the pair's buffer.
constexpr std::size_t fuzz_max_said = 48 * 1024;

inline std::string said_text(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data),
                       size < fuzz_max_said ? size : fuzz_max_said);
}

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
