// Starting a child program, and the identifier of a process.
//
//   spawnvp(P_NOWAIT, name, argv)  posix_spawn of the program file found
//                                  for `name`; returns the child's process
//                                  id at once, or -1 with errno set; the
//                                  child's handles may first be rearranged
//                                  (SpawnDup), in the child alone
//   IProcessId                     holds a process id (0: none)
//   waitchild(id, &end)            waits until that child has ended and
//                                  tells how (ChildEnd)
//   await_child(id, command)       the same, reporting a failed child
//
// The child inherits the environment and every descriptor not marked
// FD_CLOEXEC. It is not waited for: it stays a zombie after it ends until the
// parent waits for it (waitchild on its id) or ends itself.
#ifndef SEQIO_PLATFORM_SPAWNPLAT_H
#define SEQIO_PLATFORM_SPAWNPLAT_H

#include <sys/types.h>

#include <cerrno>
#include <cstddef>

// The only start mode there is: start the child and return at once.
inline constexpr int P_NOWAIT = 1;

// errno when no program file was found for the name; any other errno means
// that a file was found and could not be started.
inline constexpr int SPAWN_NO_SUCH_FILE = ENOENT;

// In the child only, before its program starts: descriptor `onto` becomes
// a copy of `from` and is inherited by the program, as dup2(from, onto) in
// the child would make it; `from == onto` only makes it inherited. The
// parent's descriptors are never touched, so its other threads never see
// them change.
struct SpawnDup {
    int from;
    int onto;
};

// A name containing no '/' at its start is looked up in the current
// directory, then along the directories of PATH (an empty entry meaning the
// current directory); a name starting with '/' is taken as it is. A
// candidate that is missing, is a directory, or sits where it cannot be
// looked up (a directory without search permission, a symbolic link loop, a
// path too long) is passed over, and errno is SPAWN_NO_SUCH_FILE when no
// candidate is left. A look-up that fails for another reason (an I/O error,
// no memory) is reported if nothing is found. The first file found is
// started, and its start succeeds or fails for good.
// argv is the child's argument vector, null-terminated, argv[0] included;
// `dups` (`ndups` of them, applied in order) rearrange the child's handles.
int spawnvp(int mode, const char* name, char* const argv[], const SpawnDup* dups = nullptr,
            std::size_t ndups = 0) noexcept;

class IProcessId {
public:
    IProcessId(pid_t id = 0) noexcept : id_(id) {}
    pid_t processId() const noexcept { return id_; }

private:
    pid_t id_;
};

// How a child ended: it exited with `status`, or `signal` (not 0) ended it.
struct ChildEnd {
    int status = 0;
    int signal = 0;

    bool succeeded() const noexcept { return signal == 0 && status == 0; }
};

// Blocks until the child `id` of this process has ended, and reaps it. A
// signal that interrupts the wait does not end it. Returns 0 with *end
// filled in, or -1 with errno set: ECHILD when `id` is no child of this
// process, or when it was reaped already (also by the system, when this
// process ignores SIGCHLD).
int waitchild(IProcessId id, ChildEnd* end) noexcept;

// Waits for the child `id`, started for `command`, as waitchild does.
// Returns 0 when it exited with status 0; otherwise writes one line naming
// the program (as invoked), the command and how the child ended ("exited
// with status 2", "was ended by signal 9 (Killed)", or why it could not be
// waited for) to the error stream, and returns 1.
int await_child(IProcessId id, const char* command) noexcept;

#endif
