// Pipe streams: reading 1 GiB that a child writes, and writing 1 GiB that a
// child reads, in 64 KiB blocks; ufromchildstream and utochildstream against
// popen with fread and fwrite. The child is the same program for both, and
// each run lasts until the child has ended.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common.h"
#include "upipe.h"

namespace {

using namespace bench;

constexpr int blockSize = 64 * 1024;
// The pipe size popen gets by default on Linux.
constexpr ULONG pipeSize = 64 * 1024;

std::string command(const char* role, long bytes) {
    return std::string(SEQIO_BENCH_PIPEPEER) + " " + role + " " + std::to_string(bytes) + " " +
           std::to_string(blockSize);
}

void expectChildSucceeded(int status) {
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("child failed");
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) == -1)
        if (errno != EINTR) fail("waitpid");
    return status;
}

long fromChildSeqio(long bytes) {
    std::vector<char> block(blockSize);
    long total = 0;
    pid_t pid;
    {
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
    expectChildSucceeded(::pclose(f));
    return total;
}

long toChildSeqio(long bytes) {
    std::vector<char> block(blockSize, 'w');
    pid_t pid;
    {
        utochildstream to(command("sink", bytes).c_str(), pipeSize);
        pid = static_cast<IProcessId>(to).processId();
        for (long left = bytes; left > 0; left -= blockSize) to.write(block.data(), blockSize);
    }
    expectChildSucceeded(waitFor(pid));
    return bytes;
}

long toChildPopen(long bytes) {
    std::vector<char> block(blockSize, 'w');
    FILE* f = ::popen(command("sink", bytes).c_str(), "w");
    if (!f) fail("popen");
    for (long left = bytes; left > 0; left -= blockSize) std::fwrite(block.data(), 1, blockSize, f);
    expectChildSucceeded(::pclose(f));
    return bytes;
}

void pipeCase(benchmark::State& state, long (*run)(long), long bytes) {
    for (auto _ : state) {
        try {
            const auto t0 = Clock::now();
            const long got = run(bytes);
            state.SetIterationTime(secondsSince(t0));
            if (got != bytes) throw std::runtime_error("short transfer");
        } catch (const std::exception& e) {
            skipWith(state, e);
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

const int registered = [] {
    const long gib = scaled(1L << 30);
    const struct {
        const char* name;
        long (*run)(long);
    } cases[] = {{"fromchild/seqio", fromChildSeqio},
                 {"fromchild/popen", fromChildPopen},
                 {"tochild/seqio", toChildSeqio},
                 {"tochild/popen", toChildPopen}};
    for (const auto& c : cases) {
        benchmark::RegisterBenchmark(c.name, [=](benchmark::State& s) { pipeCase(s, c.run, gib); })
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}();

}  // namespace
