#include "doscalls.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>

namespace {

// A number no descriptor can have makes the call fail with EBADF, as an
// unknown handle does on the original platform.
inline int fd(HFILE h) noexcept {
    return h > static_cast<HFILE>(INT_MAX) ? -1 : static_cast<int>(h);
}

inline size_t clampLength(ULONG length) noexcept {
    return length > static_cast<ULONG>(SSIZE_MAX) ? static_cast<size_t>(SSIZE_MAX) : length;
}

// ---- test support ----

std::atomic<int> faultKind{dosfault_none};
std::mutex faultMutex;
unsigned faultSkip = 0;
APIRET faultRc = 0;

std::atomic<void (*)(ULONG)> sleepObserver{nullptr};

// Costs one relaxed load while no fault is armed.
bool injected(DosFault kind, APIRET* rc) noexcept {
    if (faultKind.load(std::memory_order_relaxed) != kind) return false;
    std::lock_guard<std::mutex> lock(faultMutex);
    if (faultKind.load(std::memory_order_relaxed) != kind) return false;
    if (faultSkip > 0) {
        --faultSkip;
        return false;
    }
    faultKind.store(dosfault_none, std::memory_order_relaxed);
    *rc = faultRc;
    return true;
}

}  // namespace

void DosInjectFault(DosFault which, unsigned skip, APIRET rc) noexcept {
    std::lock_guard<std::mutex> lock(faultMutex);
    faultSkip = skip;
    faultRc = rc;
    faultKind.store(which, std::memory_order_relaxed);
}

void DosObserveSleep(void (*observer)(ULONG ms)) noexcept { sleepObserver.store(observer); }

APIRET DosRead(HFILE file, void* buffer, ULONG length, ULONG* actual) {
    *actual = 0;
    ssize_t n;
    do n = ::read(fd(file), buffer, clampLength(length));
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? ERROR_NO_DATA : errno;
    *actual = static_cast<ULONG>(n);
    return 0;
}

APIRET DosWrite(HFILE file, const void* buffer, ULONG length, ULONG* actual) {
    *actual = 0;
    // A write to a pipe without readers raises SIGPIPE on the writing thread,
    // whose default action ends the process. Blocking it on this thread only,
    // for this one call, turns that into the EPIPE failure the caller reports,
    // and leaves the process's handlers and the other threads alone.
    sigset_t pipeOnly, old;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    const bool wasBlocked = sigismember(&old, SIGPIPE) == 1;

    ssize_t n;
    do n = ::write(fd(file), buffer, clampLength(length));
    while (n < 0 && errno == EINTR);
    const int err = n < 0 ? errno : 0;

    if (!wasBlocked) {
        // A write that found the readers gone raised SIGPIPE on this thread:
        // it failed with EPIPE, or it had moved some bytes and returns that
        // short count. Take the signal before the old mask would deliver it.
        // A caller that blocks SIGPIPE itself keeps what it gets, as it would
        // without us.
        const size_t asked = clampLength(length);
        if (err == EPIPE || (n >= 0 && static_cast<size_t>(n) < asked)) {
            static const timespec now{0, 0};
            while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    if (err) return static_cast<APIRET>(err);
    *actual = static_cast<ULONG>(n);
    return 0;
}

APIRET DosClose(HFILE file) {
    APIRET rc;
    if (injected(dosfault_close, &rc)) return rc;
    // Linux releases the number even when close is interrupted; closing it
    // again could close a descriptor another thread has just opened.
    if (::close(fd(file)) == 0 || errno == EINTR) return 0;
    return static_cast<APIRET>(errno);
}

APIRET DosCreatePipe(HFILE* readEnd, HFILE* writeEnd, ULONG size) noexcept {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return static_cast<APIRET>(errno);
    // With a standard handle closed, the lowest free number is a standard
    // one; a pipe end there would be saved and restored by a redirection of
    // that handle as if it were the handle's own file.
    for (int& end : ends) {
        if (end > 2) continue;
        const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) {
            const int err = errno;
            ::close(ends[0]);
            ::close(ends[1]);
            return static_cast<APIRET>(err);
        }
        ::close(end);
        end = moved;
    }
    // The kernel refuses sizes beyond its limit for unprivileged processes;
    // the pipe then keeps its default size.
    if (size > 0) ::fcntl(ends[1], F_SETPIPE_SZ, size > INT_MAX ? INT_MAX : static_cast<int>(size));
    *readEnd = static_cast<HFILE>(ends[0]);
    *writeEnd = static_cast<HFILE>(ends[1]);
    return 0;
}

APIRET DosQueryFHState(HFILE file, ULONG* state) noexcept {
    const int flags = ::fcntl(fd(file), F_GETFD);
    if (flags < 0) return static_cast<APIRET>(errno);
    *state = (flags & FD_CLOEXEC) ? OPEN_FLAGS_NOINHERIT : 0;
    return 0;
}

APIRET DosSetFHState(HFILE file, ULONG state) noexcept {
    APIRET rc;
    if (injected(dosfault_setstate, &rc)) return rc;
    if (state & FHSTATE_MBZ) return EINVAL;
    const int flags = (state & OPEN_FLAGS_NOINHERIT) ? FD_CLOEXEC : 0;
    if (::fcntl(fd(file), F_SETFD, flags) != 0) return static_cast<APIRET>(errno);
    return 0;
}

APIRET DosDupHandle(HFILE source, HFILE* target) noexcept {
    APIRET rc;
    if (injected(dosfault_dup, &rc)) return rc;
    if (*target == NEW_HANDLE) {
        const int copy = ::fcntl(fd(source), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return static_cast<APIRET>(errno);
        *target = static_cast<HFILE>(copy);
        return 0;
    }
    int r;
    do r = ::dup2(fd(source), fd(*target));
    while (r < 0 && errno == EINTR);
    return r < 0 ? static_cast<APIRET>(errno) : 0;
}

APIRET DosSleep(ULONG ms) {
    if (void (*observe)(ULONG) = sleepObserver.load()) observe(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return 0;
}
