#include "crtplat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#define SEQIO_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SEQIO_LEAK_CHECKED 1
#endif
#endif
#ifdef SEQIO_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace {
// The generator of the C standard's example: state starts at 1, so an
// unseeded program gets the same values every run, on every platform.
unsigned long randState = 1;
}  // namespace

int rand15() noexcept {
    randState = (randState * 1103515245UL + 12345UL) & 0xFFFFFFFFUL;
    return static_cast<int>((randState >> 16) & RAND15_MAX);
}

int memicmp(const void* a, const void* b, std::size_t n) noexcept {
    const auto* p = static_cast<const unsigned char*>(a);
    const auto* q = static_cast<const unsigned char*>(b);
    for (std::size_t i = 0; i < n; ++i) {
        // The C locale's tolower: only ASCII letters fold.
        const int c = std::tolower(p[i]);
        const int d = std::tolower(q[i]);
        if (c != d) return c - d;
    }
    return 0;
}

namespace {

// The program's name as invoked (argv[0]), as its other messages give it.
void report(const char* what) { std::fprintf(stderr, "%s: %s\n", program_invocation_name, what); }

// Ends the program with status 1 from inside exit(), which is running
// already and may not be called again. _Exit skips what exit() still had to
// do after this handler, so that is done here: what came before the handler
// (the standard streams' final flush; a leak-checking build's check) and the
// flush of every C stream (the exception log's file, any other). Nothing
// else of the library or the programs lives on past this point.
[[noreturn]] void exitFailing() {
    std::clog.flush();
    std::fflush(nullptr);
#ifdef SEQIO_LEAK_CHECKED
    __lsan_do_leak_check();
#endif
    std::_Exit(EXIT_FAILURE);
}

// Runs before the standard streams are torn down: it was registered after
// they were built. A failure seen earlier in the run is still on record in
// the stream states, so the check needs no hook on every write.
void checkStdStreams() {
    std::cout.flush();
    const bool outputLost = std::fflush(stdout) != 0 || std::ferror(stdout) || std::cout.fail();
    const bool inputLost = std::ferror(stdin) || std::cin.bad();
    if (!outputLost && !inputLost) return;
    if (outputLost) report("standard output could not be written");
    if (inputLost) report("standard input could not be read");
    exitFailing();
}

// Standard input gets a descriptor open for writing only, output and error
// one open for reading only: every transfer on it then fails with EBADF.
bool fillClosedStdDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is fd itself: the ones below it are open.
        const int null = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (null == -1) return false;
        if (null != fd) {
            const bool moved = ::dup2(null, fd) == fd;
            ::close(null);
            if (!moved) return false;
        }
    }
    return true;
}

}  // namespace

void guard_std_streams() noexcept {
    if (!fillClosedStdDescriptors()) {
        report("a standard descriptor is closed and /dev/null cannot be opened in its place");
        std::_Exit(EXIT_FAILURE);
    }
    std::atexit(checkStdStreams);
}

int port_number(const char* text) noexcept {
    // strtol, unlike atoi, reports a number beyond its range instead of
    // leaving it undefined.
    const int saved = errno;
    errno = 0;
    const long value = std::strtol(text, nullptr, 10);
    const bool outside = errno == ERANGE || value < 0 || value > 65535;
    errno = saved;
    return outside ? -1 : static_cast<int>(value);
}

void message_outcomes::judge(bool accepted) {
    if (accepted || !pending_) return;
    say(files_[next_ - 1], "was not accepted");
    pending_ = false;
    refused_ = true;
}

void message_outcomes::end_early() {
    if (pending_) say(files_[next_ - 1], "was not sent");
    pending_ = false;
    for (; next_ < count_; ++next_) say(files_[next_], "was not sent");
}

void message_outcomes::say(const char* file, const char* what) const {
    std::cerr << prog_ << ": the message of " << file << ' ' << what << std::endl;
}

bool message_outcomes::quit_unanswered() const {
    if (refused_) return false;
    std::cerr << prog_ << ": the server ended the connection without a reply to QUIT" << std::endl;
    return true;
}

bool words_cross_whole(const char* prog, int ac, char** av, int from) {
    for (int i = from; i < ac; ++i) {
        const char* w = av[i];
        if (*w != '\0' && !w[std::strcspn(w, extraction_white_space)]) continue;
        std::cerr << prog << ": argument " << i << " is empty or holds white space" << std::endl;
        return false;
    }
    return true;
}

bool single_line(const char* prog, const char* what, const char* text) {
    if (!text || !std::strpbrk(text, "\r\n")) return true;
    std::cerr << prog << ": " << what << " holds a line break" << std::endl;
    return false;
}
