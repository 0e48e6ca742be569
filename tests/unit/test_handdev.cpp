// Handle devices and buffers: what each device operation costs in system
// calls, the end of input, the missing direction, the errors with their
// codes (a reader that has gone included, without SIGPIPE), and what the
// buffers' destructors write and close.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "handdev.h"
#include "handtest.h"
#include "iexception.h"

using namespace handtest;

namespace {

static_assert(!std::is_default_constructible_v<readHandDev>);
static_assert(!std::is_copy_constructible_v<writeHandDev>);
static_assert(!std::is_copy_assignable_v<rwHandBuf>);
static_assert(std::is_base_of_v<seqbuf, readHandBuf>);
static_assert(!std::is_nothrow_destructible_v<readHandDev>);
static_assert(!std::is_nothrow_destructible_v<writeHandBuf>);

// A handle number no descriptor has: any system call on it fails.
constexpr unsigned long notOpen = 100000;

std::string drain(int fd) {
    std::string all;
    char b[4096];
    for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;) all.append(b, static_cast<size_t>(n));
    return all;
}

// Read system calls made by this thread so far.
long threadReads() {
    const int fd = ::open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
    char text[512] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return -1;
    const char* at = std::strstr(text, "syscr: ");
    return at ? std::atol(at + 7) : -1;
}

// Runs f, expecting the IException type E with the given text and id.
template <class E, class F>
void expectThrow(F f, const char* text, unsigned long id) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected \"" << text << "\"";
    } catch (const E& e) {
        EXPECT_STREQ(e.text(), text);
        EXPECT_EQ(e.errorId(), id);
        EXPECT_FALSE(e.isRecoverable());
        EXPECT_EQ(e.locationCount(), 0u);
    }
}

// The calling thread's blocked signals, one bit each.
std::string currentMask() {
    sigset_t m;
    sigemptyset(&m);
    pthread_sigmask(SIG_SETMASK, nullptr, &m);
    std::string bits;
    for (int sig = 1; sig < SIGRTMAX; ++sig) bits += sigismember(&m, sig) == 1 ? '1' : '0';
    return bits;
}

bool sigpipePending() {
    sigset_t p;
    sigpending(&p);
    return sigismember(&p, SIGPIPE) == 1;
}

// ---- device operations ----

struct NoCallCase {
    const char* what;
    int (*op)(readHandDev&, writeHandDev&, char*);
};

// Counts of zero or less never reach the system: on a handle that is not
// open, any call would throw.
TEST(HandDevice, CountsOfZeroOrLessMakeNoSystemCall) {
    const NoCallCase cases[] = {
        {"readTry", [](readHandDev& r, writeHandDev&, char* b) { return r.readTry(b, 10); }},
        {"writeTry", [](readHandDev&, writeHandDev& w, char* b) { return w.writeTry(b, 10); }},
        {"read atleast 0",
         [](readHandDev& r, writeHandDev&, char* b) { return r.readAtLeast(b, 0, 10); }},
        {"read atleast -1",
         [](readHandDev& r, writeHandDev&, char* b) { return r.readAtLeast(b, -1, 10); }},
        {"read remain 0",
         [](readHandDev& r, writeHandDev&, char* b) { return r.readAtLeast(b, 5, 0); }},
        {"read remain -3",
         [](readHandDev& r, writeHandDev&, char* b) { return r.readAtLeast(b, 5, -3); }},
        {"write atleast 0",
         [](readHandDev&, writeHandDev& w, char* b) { return w.writeAtLeast(b, 0, 10); }},
        {"write remain 0",
         [](readHandDev&, writeHandDev& w, char* b) { return w.writeAtLeast(b, 5, 0); }},
        {"write remain -1",
         [](readHandDev&, writeHandDev& w, char* b) { return w.writeAtLeast(b, 1, -1); }},
    };
    for (const NoCallCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = std::make_unique<readHandDev>(notOpen);
        auto w = std::make_unique<writeHandDev>(notOpen);
        char b[10] = {};
        EXPECT_EQ(c.op(*r, *w, b), 0);
        // Closing a handle that is not open is the destructor's failure.
        expectThrow<IAccessError>([&] { delete r.release(); }, "Can not close.", EBADF);
        expectThrow<IAccessError>([&] { delete w.release(); }, "Can not close.", EBADF);
    }
}

TEST(HandDevice, ReadSomeIsOneSystemReadThatDoesNotWaitForMore) {
    Pipe p;
    ASSERT_EQ(::write(p.w, "0123456789", 10), 10);  // the writer stays open
    readHandDev dev(p.giveRead());
    char b[8192];
    // Read system calls are counted per thread, so the read runs on a thread
    // of its own; should it wait for more, closing the writer ends the wait.
    auto reading = std::async(std::launch::async, [&] {
        const long before = threadReads();
        const long overhead = threadReads() - before;  // the probe's own read
        const long start = threadReads();
        const int got = dev.readSome(b, sizeof b);
        return std::make_pair(got, threadReads() - start - overhead);
    });
    if (reading.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        p.closeWrite();
        ADD_FAILURE() << "readSome waited for more than the pipe held";
    }
    const auto [got, reads] = reading.get();
    EXPECT_EQ(got, 10);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(std::string(b, 10), "0123456789");
}

TEST(HandDevice, ReadAllGathersSeveralSystemReads) {
    Pipe p;
    const std::string data(256 * 1024 + 7, 'x');
    std::thread writer([&] {
        for (size_t at = 0; at < data.size();) {
            const ssize_t n = ::write(p.w, data.data() + at, data.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
    });
    readHandDev dev(p.giveRead());
    std::vector<char> b(data.size() + 100);
    const long start = threadReads();
    EXPECT_EQ(dev.readAll(b.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    EXPECT_GT(threadReads() - start, 2);  // more than a pipe holds at once
    EXPECT_EQ(std::string(b.data(), data.size()), data);
    writer.join();
}

TEST(HandDevice, EndOfInputGivesThePartialCountThenZero) {
    Pipe p;
    ASSERT_EQ(::write(p.w, "abcde", 5), 5);
    p.closeWrite();
    readHandDev dev(p.giveRead());
    char b[10];
    EXPECT_EQ(dev.readAll(b, 10), 5);
    EXPECT_EQ(dev.readSome(b, 10), 0);

    TempDir dir;
    writeFile(dir.file("f"), "xyz");
    readHandDev file(
        static_cast<unsigned long>(::open(dir.file("f").c_str(), O_RDONLY | O_CLOEXEC)));
    EXPECT_EQ(file.readAll(b, 10), 3);
    EXPECT_EQ(file.readAll(b, 10), 0);
}

TEST(HandDevice, MissingDirectionIsMinusOne) {
    Pipe p;
    readHandDev r(p.giveRead());
    writeHandDev w(p.giveWrite());
    char b[4] = {};
    EXPECT_EQ(r.writeAtLeast(b, 1, 4), -1);
    EXPECT_EQ(r.writeAll(b, 4), -1);
    EXPECT_EQ(w.readAtLeast(b, 1, 4), -1);
    EXPECT_EQ(w.readSome(b, 4), -1);
}

TEST(HandDevice, SystemFailuresThrowWithTheSystemsCode) {
    Pipe p;
    // Each end used the wrong way round.
    readHandDev r(p.giveWrite());
    writeHandDev w(p.giveRead());
    char b[4] = {};
    expectThrow<IAccessError>([&] { r.readSome(b, 4); }, "Can not read.", EBADF);
    expectThrow<IAccessError>([&] { w.writeAll("abcd", 4); }, "Can not write.", EBADF);
}

// ---- a reader that has gone ----

// SIGPIPE keeps its default action (ending the process) throughout: the
// write must fail instead, and leave the thread's signal state as it was.
TEST(HandDevice, WriteToPipeWithoutReaderThrowsInsteadOfSigpipe) {
    for (const bool callerBlocks : {false, true}) {
        SCOPED_TRACE(callerBlocks ? "caller blocks SIGPIPE" : "SIGPIPE not blocked");
        sigset_t original;
        pthread_sigmask(SIG_SETMASK, nullptr, &original);
        if (callerBlocks) {
            sigset_t pipeOnly;
            sigemptyset(&pipeOnly);
            sigaddset(&pipeOnly, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
        }
        const std::string before = currentMask();
        Pipe p;
        p.closeRead();
        writeHandDev w(p.giveWrite());
        expectThrow<IAccessError>([&] { w.writeAll("abc", 3); }, "Can not write.", EPIPE);
        EXPECT_EQ(currentMask(), before);
        // A caller that blocks SIGPIPE gets it as it would without us.
        EXPECT_EQ(sigpipePending(), callerBlocks);
        if (callerBlocks) {
            sigset_t pipeOnly;
            sigemptyset(&pipeOnly);
            sigaddset(&pipeOnly, SIGPIPE);
            const timespec now{0, 0};
            sigtimedwait(&pipeOnly, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &original, nullptr);
    }
}

// A write blocked on a full pipe whose reader then goes returns the bytes it
// had moved and raises SIGPIPE all the same; the next write fails.
TEST(HandDevice, ReaderGoingDuringABlockedWriteThrowsInsteadOfSigpipe) {
    Pipe p;
    const int capacity = ::fcntl(p.w, F_GETPIPE_SZ);
    const std::string data(static_cast<size_t>(capacity) * 4, 'y');
    writeHandDev w(p.giveWrite());
    auto writing = std::async(std::launch::async, [&] {
        try {
            w.writeAll(data.data(), static_cast<int>(data.size()));
        } catch (const IAccessError& e) {
            return std::string(e.text()) + " " + std::to_string(e.errorId());
        }
        return std::string("no exception");
    });
    int queued = 0;
    for (int i = 0; i < 3000 && queued < capacity; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::ioctl(p.r, FIONREAD, &queued);
    }
    ASSERT_EQ(queued, capacity);
    p.closeRead();
    ASSERT_EQ(writing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(writing.get(), "Can not write. " + std::to_string(EPIPE));
}

// ---- buffers ----

TEST(HandBuffer, DestructionWritesPendingOutputThenCloses) {
    const int open = openDescriptors();
    Pipe p;
    {
        writeHandBuf buf(p.giveWrite());
        EXPECT_EQ(buf.sputn("hello", 5), 5);
        EXPECT_EQ(buf.sgetc(), EOF);  // no input direction
    }
    EXPECT_EQ(drain(p.r), "hello");  // and then the end: the write end is closed
    p.closeRead();
    EXPECT_EQ(openDescriptors(), open);
}

TEST(HandBuffer, ReadBufferRefillsWithOneReadAndHasNoOutput) {
    Pipe p;
    ASSERT_EQ(::write(p.w, "0123456789", 10), 10);
    readHandBuf buf(p.giveRead());
    const long before = threadReads();
    const long overhead = threadReads() - before;
    const long start = threadReads();
    EXPECT_EQ(buf.sgetc(), '0');
    EXPECT_EQ(threadReads() - start - overhead, 1);
    EXPECT_EQ(buf.in_avail(), 10);
    EXPECT_EQ(buf.sputc('x'), EOF);
}

TEST(HandBuffer, BothDirectionsOnTwoHandles) {
    const int open = openDescriptors();
    Pipe in, out;
    {
        rwHandBuf buf(in.giveRead(), out.giveWrite());
        EXPECT_EQ(buf.sputn("to", 2), 2);
        EXPECT_EQ(buf.sync(), 0);
        char got[3] = {};
        ASSERT_EQ(::read(out.r, got, 2), 2);
        EXPECT_STREQ(got, "to");
        ASSERT_EQ(::write(in.w, "from", 4), 4);
        in.closeWrite();
        char b[8] = {};
        EXPECT_EQ(buf.sgetn(b, 8), 4);
        EXPECT_STREQ(b, "from");
    }
    EXPECT_EQ(drain(out.r), "");  // closed
    out.closeRead();
    EXPECT_EQ(openDescriptors(), open);
}

// A failed close of the write handle still lets the read handle be closed;
// a failure of the read handle's close comes after the output is written.
TEST(HandBuffer, EveryHandleIsClosedWhateverFails) {
    const int open = openDescriptors();
    {
        Pipe in;
        const int readEnd = in.r;
        auto buf = std::make_unique<rwHandBuf>(in.giveRead(), notOpen);
        expectThrow<IAccessError>([&] { delete buf.release(); }, "Can not close.", EBADF);
        EXPECT_FALSE(isOpen(readEnd));
    }
    {
        Pipe out;
        auto buf = std::make_unique<rwHandBuf>(notOpen, out.giveWrite());
        buf->sputn("kept", 4);
        expectThrow<IAccessError>([&] { delete buf.release(); }, "Can not close.", EBADF);
        EXPECT_EQ(drain(out.r), "kept");
    }
    EXPECT_EQ(openDescriptors(), open);
}

TEST(HandBuffer, DestructionReportsAFailedWriteAndStillCloses) {
    const int open = openDescriptors();
    {
        Pipe p;
        p.closeRead();
        auto buf = std::make_unique<writeHandBuf>(p.giveWrite());
        buf->sputn("lost", 4);
        expectThrow<IAccessError>([&] { delete buf.release(); }, "Can not write.", EPIPE);
    }
    EXPECT_EQ(openDescriptors(), open);
    // While another exception unwinds, the destructor keeps quiet.
    try {
        Pipe p;
        p.closeRead();
        writeHandBuf buf(p.giveWrite());
        buf.sputn("lost", 4);
        throw 7;
    } catch (int sent) {
        EXPECT_EQ(sent, 7);
    }
    EXPECT_EQ(openDescriptors(), open);
}

}  // namespace
