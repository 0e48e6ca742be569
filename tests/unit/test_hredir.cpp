// Handle redirection: the target reaches the source's file for the object's
// lifetime and gets its own file and inheritance flag back; the source is
// closed, kept or re-created as asked; failures change no handle and leak
// nothing; redirections nest and never overlap between threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "handtest.h"
#include "hredir.h"
#include "iexception.h"

using namespace handtest;

namespace {

static_assert(!std::is_default_constructible_v<RedirectHFile>);
static_assert(!std::is_copy_constructible_v<RedirectHFile>);
static_assert(!std::is_nothrow_destructible_v<RedirectHFile>);
static_assert(RedirectHFile::mbz == 0xFFFF0F7F);


std::string readSome(int fd) {
    char b[256];
    const ssize_t n = ::read(fd, b, sizeof b);
    return n > 0 ? std::string(b, static_cast<size_t>(n)) : std::string();
}

template <class E, class F>
void expectThrow(F f, const char* text, unsigned long id) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected \"" << text << "\"";
    } catch (const E& e) {
        EXPECT_STREQ(e.text(), text);
        EXPECT_EQ(e.errorId(), id);
        EXPECT_FALSE(e.isRecoverable());
    }
}

// Keeps a standard handle's inheritance flag as the test found it.
class KeepFlag {
public:
    explicit KeepFlag(int fd) : fd_(fd), cloexec_(isCloexec(fd)) {}
    ~KeepFlag() { setCloexec(fd_, cloexec_); }

private:
    int fd_;
    bool cloexec_;
};

TEST(RedirectHFile, StandardOutputIntoAPipeAndBack) {
    for (const bool targetNoInherit : {false, true}) {
        SCOPED_TRACE(targetNoInherit ? "target not inherited" : "target inherited");
        KeepFlag keep(1);
        setCloexec(1, targetNoInherit);
        const std::string before = handleState(1);
        const int open = openDescriptors();
        Pipe p;
        {
            RedirectHFile r(1, static_cast<HFILE>(p.w), false, false);
            ASSERT_EQ(::write(1, "into the pipe", 13), 13);
            EXPECT_EQ(fileOf(1), fileOf(p.w));
            EXPECT_FALSE(isCloexec(1));   // a child would inherit it
            EXPECT_TRUE(isCloexec(p.w));  // the source is kept, not inherited
        }
        EXPECT_EQ(readSome(p.r), "into the pipe");
        EXPECT_EQ(handleState(1), before);
        EXPECT_TRUE(isOpen(p.w));
        ::close(std::exchange(p.w, -1));
        ::close(std::exchange(p.r, -1));
        EXPECT_EQ(openDescriptors(), open);
    }
}

TEST(RedirectHFile, ClosedSourceStaysClosed) {
    KeepFlag keep(1);
    const std::string before = handleState(1);
    const int open = openDescriptors();
    Pipe p;
    const int src = std::exchange(p.w, -1);  // the redirection closes it
    {
        RedirectHFile r(1, static_cast<HFILE>(src), false, true);
        EXPECT_FALSE(isOpen(src));
        ASSERT_EQ(::write(1, "x", 1), 1);
    }
    EXPECT_FALSE(isOpen(src));
    EXPECT_EQ(handleState(1), before);
    EXPECT_EQ(readSome(p.r), "x");
    ::close(std::exchange(p.r, -1));
    EXPECT_EQ(openDescriptors(), open);
}

TEST(RedirectHFile, RestoredSourceHasItsFileAndFlagAgain) {
    for (const bool sourceNoInherit : {false, true}) {
        SCOPED_TRACE(sourceNoInherit ? "source not inherited" : "source inherited");
        KeepFlag keep(1);
        const std::string before = handleState(1);
        Pipe p;
        setCloexec(p.w, sourceNoInherit);
        const std::string source = handleState(p.w);
        {
            RedirectHFile r(1, static_cast<HFILE>(p.w), true, true);
            EXPECT_FALSE(isOpen(p.w));
        }
        EXPECT_EQ(handleState(p.w), source);
        EXPECT_EQ(handleState(1), before);
    }
}

TEST(RedirectHFile, BadSourceChangesNothing) {
    const std::string before = handleState(1);
    const int open = openDescriptors();
    expectThrow<IInvalidParameter>([] { RedirectHFile r(1, 100000, false, true); },
                                   "bad source handle", EBADF);
    EXPECT_EQ(handleState(1), before);
    EXPECT_EQ(openDescriptors(), open);
}

TEST(RedirectHFile, TargetNotOpenFailsToSaveAndLeavesTheSource) {
    Pipe p;
    const std::string source = handleState(p.w);
    const int open = openDescriptors();
    expectThrow<IAccessError>([&] { RedirectHFile r(900, static_cast<HFILE>(p.w), false, true); },
                              "Can not dup", EBADF);
    EXPECT_EQ(handleState(p.w), source);
    EXPECT_FALSE(isOpen(900));
    EXPECT_EQ(openDescriptors(), open);
}

TEST(RedirectHFile, NoHandleLeftToSaveTheTarget) {
    Pipe p;
    const std::string before = handleState(1);
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // The undefined-behaviour sanitizer needs descriptors to check an
    // object's type the first time it meets it: it meets this one now, and
    // the exception is looked at only once descriptors are free again.
    try {
        throw IOutOfSystemResource("out of handles", EMFILE);
    } catch (const IException& e) {
        EXPECT_STREQ(e.name(), "IOutOfSystemResource");
    }
    std::vector<int> filler;
    for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) filler.push_back(fd);
    std::exception_ptr failure;
    try {
        RedirectHFile r(1, static_cast<HFILE>(p.w), false, false);
    } catch (...) {
        failure = std::current_exception();
    }
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    expectThrow<IOutOfSystemResource>([&] { std::rethrow_exception(failure); }, "out of handles",
                                      EMFILE);
    EXPECT_EQ(handleState(1), before);
}

// A failure after the target was saved puts everything back: the target on
// its own file with its own flag, the saved copy closed, the source open.
TEST(RedirectHFile, ConstructorFailingHalfWayLeavesHandlesAsTheyWere) {
    struct Case {
        const char* what;
        DosFault fault;
        unsigned skip;
        IBoolean closesrc;
        const char* text;
    };
    const Case cases[] = {
        {"saved copy's state", dosfault_setstate, 0, 1, "Can not set FHState"},
        {"redirecting duplication", dosfault_dup, 1, 1, "Can not duplicate handle."},
        {"target's state", dosfault_setstate, 1, 1, "Can not set FHState"},
        {"closing the source", dosfault_close, 0, 1, "Can not close src handle"},
        {"source's state", dosfault_setstate, 2, 0, "Can not set FHState"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeepFlag keep(1);
        setCloexec(1, true);
        const std::string before = handleState(1);
        Pipe p;
        const std::string source = handleState(p.w);
        const int open = openDescriptors();
        DosInjectFault(c.fault, c.skip, EIO);
        expectThrow<IAccessError>(
            [&] { RedirectHFile r(1, static_cast<HFILE>(p.w), false, c.closesrc); }, c.text, EIO);
        DosInjectFault(dosfault_none, 0, 0);
        EXPECT_EQ(handleState(1), before);
        EXPECT_EQ(handleState(p.w), source);
        EXPECT_EQ(openDescriptors(), open);
    }
}

// A failing step of the destructor does not stop the target coming back or
// the saved copy being closed; it is reported unless another exception is
// on its way.
TEST(RedirectHFile, DestructorFailureStillRestoresTheTarget) {
    KeepFlag keep(1);
    const std::string before = handleState(1);
    const int open = openDescriptors();
    {
        Pipe p;
        const int src = std::exchange(p.w, -1);
        auto r = std::make_unique<RedirectHFile>(1, static_cast<HFILE>(src), true, true);
        DosInjectFault(dosfault_dup, 0, EIO);  // re-creating the source
        expectThrow<IAccessError>([&] { delete r.release(); }, "Can not dup handle.", EIO);
        EXPECT_EQ(handleState(1), before);
        EXPECT_FALSE(isOpen(src));
    }
    EXPECT_EQ(openDescriptors(), open);
    try {
        Pipe p;
        RedirectHFile r(1, static_cast<HFILE>(p.w), true, false);
        DosInjectFault(dosfault_dup, 0, EIO);
        throw 3;
    } catch (int sent) {
        EXPECT_EQ(sent, 3);
    }
    DosInjectFault(dosfault_none, 0, 0);
    EXPECT_EQ(handleState(1), before);
    EXPECT_EQ(openDescriptors(), open);
}

// The scheduling state of a thread of this process ('S' while it waits).
char threadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string all;
    std::getline(stat, all);
    const auto close = all.rfind(')');
    return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

// Nested redirections of one thread restore both handles in reverse order;
// another thread's redirection waits until the outer one is gone.
TEST(RedirectHFile, RedirectionsNestAndExcludeOtherThreads) {
    KeepFlag keep0(0), keep1(1);
    const std::string in0 = handleState(0), out1 = handleState(1);
    Pipe toOut, fromIn, other;
    const int open = openDescriptors();
    std::atomic<pid_t> otherTid{0};
    std::atomic<int> outerGoneWhenOtherBuilt{-1};
    std::atomic<bool> outerGone{false};
    std::thread t;
    {
        RedirectHFile outer(1, static_cast<HFILE>(toOut.w), false, false);
        t = std::thread([&] {
            otherTid = static_cast<pid_t>(::syscall(SYS_gettid));
            RedirectHFile r(1, static_cast<HFILE>(other.w), false, false);
            outerGoneWhenOtherBuilt = outerGone.load() ? 1 : 0;
        });
        // Wait (bounded) until the other thread sleeps on the exclusion.
        for (int i = 0; i < 3000 && (otherTid == 0 || threadState(otherTid) != 'S'); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(threadState(otherTid), 'S');
        {
            RedirectHFile inner(0, static_cast<HFILE>(fromIn.r), false, false);
            EXPECT_EQ(fileOf(0), fileOf(fromIn.r));
            EXPECT_EQ(fileOf(1), fileOf(toOut.w));
        }
        EXPECT_EQ(handleState(0), in0);
        EXPECT_EQ(fileOf(1), fileOf(toOut.w));
        EXPECT_EQ(outerGoneWhenOtherBuilt.load(), -1);
        outerGone = true;
    }
    t.join();
    EXPECT_EQ(outerGoneWhenOtherBuilt.load(), 1);
    EXPECT_EQ(handleState(0), in0);
    EXPECT_EQ(handleState(1), out1);
    EXPECT_EQ(openDescriptors(), open);
}

}  // namespace
