#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "crtplat.h"
#include "iexception.h"

TEST(Rand15, ValuesStayInFifteenBitsAndVary) {
    int seen_low = 0, seen_high = 0;
    for (int i = 0; i < 10000; ++i) {
        const int r = rand15();
        ASSERT_GE(r, 0);
        ASSERT_LE(r, RAND15_MAX);
        seen_low += r < RAND15_MAX / 2;
        seen_high += r >= RAND15_MAX / 2;
    }
    EXPECT_GT(seen_low, 4000);
    EXPECT_GT(seen_high, 4000);
}

TEST(Memicmp, FoldsLettersOnly) {
    EXPECT_EQ(memicmp("Hello, World", "hELLO, wORLD", 12), 0);
    // '[' and '{' differ by the case bit but are not letters.
    EXPECT_NE(memicmp("[", "{", 1), 0);
    EXPECT_LT(memicmp("abc", "ABD", 3), 0);
    EXPECT_GT(memicmp("b", "A", 1), 0);
    // Only n bytes count, and bytes above 127 compare as they are.
    EXPECT_EQ(memicmp("abX", "ABy", 2), 0);
    EXPECT_NE(memicmp("\xC4", "\xE4", 1), 0);
    EXPECT_EQ(memicmp("", "", 0), 0);
}

TEST(PortNumber, ReadsAsAtoiAndRefusesWhatLiesOutsideThePorts) {
    struct Case {
        const char* text;
        int port;
    };
    const Case cases[] = {
        {"0", 0},
        {"21", 21},
        {"65535", 65535},
        {" \t+80", 80},
        {"-0", 0},
        // What atoi makes of text that is not wholly a number.
        {"abc", 0},
        {"", 0},
        {"12abc", 12},
        {"7 8", 7},
        // Out of range, and beyond int and long: never wrapped into a port
        // (atoi would make 99999 the port 34463, 4294967303 the port 7).
        {"65536", -1},
        {"99999", -1},
        {"-1", -1},
        {"-65535", -1},
        {"4294967303", -1},
        {"99999999999999999999999", -1},
        {"-99999999999999999999999", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(port_number(c.text), c.port) << '"' << c.text << '"';
}

// How a child ended: its status and what it said on its error stream.
struct Ended {
    int status = -1;
    std::string said;
};

// What a pipe's reading end delivers until its writers have gone; closes it.
std::string drain(int fd) {
    std::string all;
    char block[512];
    for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;)
        all.append(block, static_cast<std::size_t>(n));
    ::close(fd);
    return all;
}

// Runs body() in a child whose error stream is collected; body ends the
// child itself.
template <class Body>
Ended runChild(Body body) {
    Ended e;
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return e;
    std::fflush(nullptr);  // the child must not write this process's output again
    const pid_t child = ::fork();
    if (child < 0) return e;
    if (child == 0) {
        if (::dup2(err[1], 2) < 0) std::_Exit(99);
        body();
        std::_Exit(99);
    }
    ::close(err[1]);
    e.said = drain(err[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) e.status = WEXITSTATUS(status);
    return e;
}

// Runs body in a child whose standard output is /dev/full, then lets it
// exit(0) with the check registered.
Ended runChildWithLostOutput(void (*body)(int), int arg) {
    return runChild([body, arg] {
        const int full = ::open("/dev/full", O_WRONLY);
        if (full < 0 || ::dup2(full, 1) < 0) std::_Exit(99);
        guard_std_streams();
        body(arg);
        std::cout << "lost" << std::endl;
        std::exit(0);
    });
}

// A program whose standard output is lost ends with status 1 and a message,
// and still loses nothing it wrote elsewhere: a C stream's buffer (the
// exception log's file is one) and the standard log stream's own buffer,
// which exit() would have written after the check.
TEST(CheckStdStreams, LostOutputFailsTheProgramAndLosesNothingElse) {
    const int logFd = ::memfd_create("log", MFD_CLOEXEC);
    ASSERT_GE(logFd, 0);
    const Ended e = runChildWithLostOutput(
        [](int fd) {
            // The standard streams keep buffers of their own, as a program may ask.
            std::ios::sync_with_stdio(false);
            std::FILE* log = ::fdopen(::dup(fd), "w");
            if (!log) std::_Exit(99);
            std::fputs("a logged line\n", log);  // a regular file: held in the buffer
            std::clog << "a note";
        },
        logFd);
    EXPECT_EQ(e.status, 1);
    EXPECT_NE(e.said.find(": standard output could not be written\n"), std::string::npos) << e.said;
    EXPECT_NE(e.said.find("a note"), std::string::npos) << e.said;
    char logged[64] = {};
    EXPECT_EQ(::pread(logFd, logged, sizeof logged - 1, 0), 14);
    EXPECT_STREQ(logged, "a logged line\n");
    ::close(logFd);
}

// Standard input and output closed at the start: the next descriptor opened
// (a socket) takes neither number, reading and writing them fail, and the
// check at exit names both.
TEST(CheckStdStreams, ClosedStandardDescriptorsAreNeverTaken) {
    const Ended e = runChild([] {
        ::close(0);
        ::close(1);
        guard_std_streams();
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (s >= 0 && s <= 2) std::_Exit(98);
        std::cout << "lost" << std::endl;
        std::cin.get();
        std::exit(0);
    });
    EXPECT_EQ(e.status, 1);
    EXPECT_NE(e.said.find(": standard output could not be written\n"), std::string::npos) << e.said;
    EXPECT_NE(e.said.find(": standard input could not be read\n"), std::string::npos) << e.said;
}

// Reads fd from its start to its end.
std::string contents(int fd) {
    std::string all;
    char block[512];
    for (ssize_t n; (n = ::pread(fd, block, sizeof block, static_cast<off_t>(all.size()))) > 0;)
        all.append(block, static_cast<std::size_t>(n));
    return all;
}

[[noreturn]] void throwUncaught() { throw IException("not caught", 7); }
// An exception that leaves a noexcept function is caught by nobody, not
// even by the test framework around the forked child.
void endByUncaught() noexcept { throwUncaught(); }

// An exception nobody catches ends the program with its report and status 1,
// and loses nothing the program wrote before it: neither the text buffered
// for standard output nor that of a C stream the program opened itself.
TEST(UncaughtException, ReportsAndKeepsTheTextOfEveryOpenStream) {
    const int outFd = ::memfd_create("out", MFD_CLOEXEC);
    const int logFd = ::memfd_create("log", MFD_CLOEXEC);
    int err[2];
    ASSERT_GE(outFd, 0);
    ASSERT_GE(logFd, 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::fflush(nullptr);  // the child must not write this process's output again
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::dup2(outFd, 1) < 0 || ::dup2(err[1], 2) < 0) std::_Exit(99);
        std::FILE* log = ::fdopen(::dup(logFd), "w");
        if (!log) std::_Exit(99);
        // Both are regular files: the text stays in the buffers.
        std::fputs("a logged line\n", log);
        std::cout << "some output\n";
        endByUncaught();
    }
    ::close(err[1]);
    const std::string said = drain(err[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(said, "IException: not caught (error 7)\n");
    EXPECT_EQ(contents(outFd), "some output\n");
    EXPECT_EQ(contents(logFd), "a logged line\n");
    ::close(outFd);
    ::close(logFd);
}

#if defined(__SANITIZE_ADDRESS__)
#define LEAK_CHECKED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LEAK_CHECKED_BUILD 1
#endif
#endif

#ifdef LEAK_CHECKED_BUILD
// A block out of reach once this frame is gone.
[[gnu::noinline]] void leak(int n) {
    void* volatile block = std::malloc(static_cast<std::size_t>(n));
    (void)block;
}
#endif

// In a leak-checking build, a program the check ends is still checked for
// leaks, as one that exits normally is.
TEST(CheckStdStreams, LeakCheckStillRunsWhenTheCheckEndsTheProgram) {
#ifdef LEAK_CHECKED_BUILD
    const Ended e = runChildWithLostOutput(leak, 4096);
    EXPECT_NE(e.status, 0);
    EXPECT_NE(e.said.find("detected memory leaks"), std::string::npos) << e.said;
#else
    GTEST_SKIP() << "not a leak-checking build";
#endif
}
