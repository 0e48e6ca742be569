// Pipe streams: reading 1 GiB that a child writes, and writing 1 GiB that a
// child reads, in 64 KiB blocks; ufromchildstream and utochildstream against
// the bound (the library's system calls through a minimal streambuf and with
// plain copies) and popen with fread and fwrite. The child is the same
// program for all, and each run lasts until the child has ended.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bound.h"
#include "common.h"
#include "harness.h"
#include "upipe.h"

// Passed to posix_spawn so the child gets this process's environment.
extern char** environ;

namespace {

using namespace bench;

constexpr int blockSize = 64 * 1024;
// The pipe size popen gets by default on Linux.
constexpr ULONG pipeSize = 64 * 1024;

// Only a normal exit with code 0 passes; death by a signal or a nonzero code throws. pclose's
// status goes through the same check.
void expectChildSucceeded(int status) {
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("child failed");
}

// Retries waitpid when a signal interrupts it and returns the raw status for expectChildSucceeded.
int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1)
        if (errno != EINTR) fail("waitpid");
    return status;
}

// The same bytes moved in blocks and the child waited for, with the handle
// device's calls: a pipe of the same size, the child started directly.
class BoundChild {
public:
    // `role` "source": the child writes to us; "sink": it reads from us.
    BoundChild(const char* role, long bytes) {
        // Both ends carry O_CLOEXEC. The dup2 below gives the child a copy without the flag, so
        // only the chosen end reaches it, as stdin or stdout.
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == -1) fail("pipe2");
        // For a source the child writes, so it gets ends[1] as fd 1 and we keep the read end. For
        // a sink it is the reverse.
        const bool source = std::strcmp(role, "source") == 0;
        const int childEnd = source ? ends[1] : ends[0];
        ours_ = source ? ends[0] : ends[1];
        ::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(pipeSize));
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, childEnd, source ? 1 : 0);
        const std::string bytesArg = std::to_string(bytes), blockArg = std::to_string(blockSize);
        const char* argv[] = {SEQIO_BENCH_PIPEPEER, role, bytesArg.c_str(), blockArg.c_str(),
                              nullptr};
        // posix_spawn returns its error number instead of setting errno, hence errno = rc before
        // fail.
        const int rc = ::posix_spawn(&pid_, SEQIO_BENCH_PIPEPEER, &fa, nullptr,
                                     const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(childEnd);
        // Our copy of the child's end is already closed, so a source's read end sees the end of
        // input once the child exits.
        if (rc != 0) {
            ::close(ours_);
            errno = rc;
            fail("posix_spawn");
        }
    }
    BoundChild(const BoundChild&) = delete;
    BoundChild& operator=(const BoundChild&) = delete;
    // Covers a run that never reached finish: it closes our end and reaps the child, without
    // checking its status.
    ~BoundChild() {
        if (ours_ != -1) ::close(ours_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    int fd() const { return ours_; }
    // The parent's end is closed first, so a sink sees its end of input.
    void finish() {
        ::close(ours_);
        // Cleared before waiting, so the destructor does nothing more if expectChildSucceeded
        // throws.
        ours_ = -1;
        const pid_t pid = pid_;
        pid_ = 0;
        expectChildSucceeded(waitFor(pid));
    }

private:
    int ours_ = -1;
    pid_t pid_ = 0;
};

// The command line that popen and the seqio streams run. It starts the same child program with the
// same arguments BoundChild passes directly.
std::string command(const char* role, long bytes) {
    return std::string(SEQIO_BENCH_PIPEPEER) + " " + role + " " + std::to_string(bytes) + " " +
           std::to_string(blockSize);
}

long fromChildSeqio(long bytes) {
    std::vector<char> block(blockSize);
    long total = 0;
    pid_t pid;
    {
        // The child's id is taken while the stream exists, and the child is waited for only after
        // the scope has closed the stream.
        ufromchildstream from(command("source", bytes).c_str(), pipeSize);
        pid = static_cast<IProcessId>(from).processId();
        while (from.read(block.data(), blockSize), from.gcount() > 0) total += from.gcount();
    }
    expectChildSucceeded(waitFor(pid));
    return total;
}

long fromChildPopen(long bytes) {
    std::vector<char> block(blockSize);
    long total = 0;
    FILE* f = ::popen(command("source", bytes).c_str(), "r");
    if (!f) fail("popen");
    for (size_t n; (n = std::fread(block.data(), 1, blockSize, f)) > 0;)
        total += static_cast<long>(n);
    // pclose waits for the child and returns its wait status.
    expectChildSucceeded(::pclose(f));
    return total;
}

long fromChildBoundStreambuf(long bytes) {
    std::vector<char> block(blockSize);
    BoundChild child("source", bytes);
    long total = 0;
    {
        // Buf closes the descriptor it is given, so it gets a dup, and child keeps its own for
        // finish. Opened for input only, the region is the full 8192 bytes.
        bound::Buf<bound::HandleDevice> b(::dup(child.fd()), std::ios::in);
        std::istream from(&b);
        while (from.read(block.data(), blockSize), from.gcount() > 0) total += from.gcount();
    }
    child.finish();
    return total;
}

long fromChildBoundRaw(long bytes) {
    std::vector<char> block(blockSize);
    BoundChild child("source", bytes);
    const bound::HandleDevice dev{child.fd()};
    bound::Area area(std::ios::in);
    long total = 0;
    // Each 64 KiB request is 8 whole regions, so the device reads straight into block and stops
    // once that minimum is met. A read of 0 at the end of input ends the loop.
    for (long n; (n = bound::regionRead(dev, area.get, block.data(), blockSize)) > 0;) total += n;
    child.finish();
    return total;
}

long toChildSeqio(long bytes) {
    std::vector<char> block(blockSize, 'w');
    pid_t pid;
    {
        utochildstream to(command("sink", bytes).c_str(), pipeSize);
        pid = static_cast<IProcessId>(to).processId();
        // bytes is always a multiple of blockSize here, because pipeCase passes blocks *
        // blockSize.
        for (long left = bytes; left > 0; left -= blockSize) to.write(block.data(), blockSize);
    }
    expectChildSucceeded(waitFor(pid));
    return bytes;
}

long toChildBoundStreambuf(long bytes) {
    std::vector<char> block(blockSize, 'w');
    BoundChild child("sink", bytes);
    {
        bound::Buf<bound::HandleDevice> b(::dup(child.fd()), std::ios::out);
        std::ostream to(&b);
        for (long left = bytes; left > 0; left -= blockSize) to.write(block.data(), blockSize);
    }
    // Both descriptors must be closed before the sink sees its end: Buf's dup is closed as the
    // scope ends, and the original in finish.
    child.finish();
    return bytes;
}

long toChildBoundRaw(long bytes) {
    std::vector<char> block(blockSize, 'w');
    BoundChild child("sink", bytes);
    const bound::HandleDevice dev{child.fd()};
    bound::Area area(std::ios::out);
    for (long left = bytes; left > 0; left -= blockSize)
        bound::regionWrite(dev, area.put, block.data(), blockSize);
    // Every 64 KiB write goes straight to the pipe, so nothing is pending. The flush still runs to
    // keep to the rule.
    if (!bound::regionFlush(dev, area.put)) fail("write");
    child.finish();
    return bytes;
}

long toChildPopen(long bytes) {
    std::vector<char> block(blockSize, 'w');
    FILE* f = ::popen(command("sink", bytes).c_str(), "w");
    if (!f) fail("popen");
    for (long left = bytes; left > 0; left -= blockSize) std::fwrite(block.data(), 1, blockSize, f);
    // pclose flushes the FILE's buffer, closes the pipe so the sink sees its end, and waits for
    // the child.
    expectChildSucceeded(::pclose(f));
    return bytes;
}

Measure pipeCase(long (*run)(long), long blocks) {
    const auto t0 = Clock::now();
    // Counted in blocks, but each run takes bytes. The time includes starting the child and
    // waiting for it.
    const long got = run(blocks * blockSize);
    Measure m{secondsSince(t0), blocks, {}};
    if (got != blocks * blockSize) throw std::runtime_error("short transfer");
    return m;
}

const int registered = [] {
    const long gib = scaled(1L << 30) / blockSize;
    const struct {
        const char* group;
        const char* side;
        long (*run)(long);
    } cases[] = {{"fromchild", "seqio", fromChildSeqio},
                 {"fromchild", "bound_streambuf", fromChildBoundStreambuf},
                 {"fromchild", "bound_raw", fromChildBoundRaw},
                 {"fromchild", "popen", fromChildPopen},
                 {"tochild", "seqio", toChildSeqio},
                 {"tochild", "bound_streambuf", toChildBoundStreambuf},
                 {"tochild", "bound_raw", toChildBoundRaw},
                 {"tochild", "popen", toChildPopen}};
    // Each case captures its function pointer, and every group is given the same count of 64 KiB
    // blocks.
    for (const auto& c : cases)
        addCase(c.group, c.side, gib, [run = c.run](long n) { return pipeCase(run, n); });
    return 0;
}();

}  // namespace
