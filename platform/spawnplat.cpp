#include "spawnplat.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

extern char** environ;

namespace {

enum Outcome { notHere, started, failed };

// Only these say that the name leads to no file; any other failure of the
// look-up is the system's trouble, reported when nothing else is found.
bool holdsNothing(int err) {
    return err == ENOENT || err == ENOTDIR || err == EACCES || err == ELOOP || err == ENAMETOOLONG;
}

// Starts the file at `path` if there is one. A missing file or a directory
// is not a program file, and a directory that cannot be searched (or a
// symbolic link loop) holds none: the search goes on, as a shell's does.
Outcome tryStart(const std::string& path, char* const argv[],
                 const posix_spawn_file_actions_t* actions, pid_t* pid, int* firstError) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (!holdsNothing(errno) && *firstError == 0) *firstError = errno;
        return notHere;
    }
    if (S_ISDIR(st.st_mode)) return notHere;
    const int rc = ::posix_spawn(pid, path.c_str(), actions, nullptr, argv, environ);
    if (rc == 0) return started;
    errno = rc;
    return failed;
}

int search(const char* name, char* const argv[], const posix_spawn_file_actions_t* actions) {
    pid_t pid = 0;
    int firstError = 0;
    Outcome o = tryStart(name, argv, actions, &pid, &firstError);
    if (name[0] != '/') {
        const char* path = std::getenv("PATH");
        for (const char* dir = path; o == notHere && dir && *dir;) {
            const char* end = std::strchr(dir, ':');
            const std::string::size_type len = end ? end - dir : std::strlen(dir);
            // An empty entry is the current directory, tried first already.
            if (len > 0) {
                std::string candidate(dir, len);
                candidate += '/';
                candidate += name;
                o = tryStart(candidate, argv, actions, &pid, &firstError);
            }
            dir = end ? end + 1 : nullptr;
        }
    }
    if (o == started) return pid;
    if (o == notHere) errno = firstError ? firstError : SPAWN_NO_SUCH_FILE;
    return -1;
}

// The child's handle rearrangements, released however the start ends.
class Actions {
public:
    Actions() : rc_(::posix_spawn_file_actions_init(&fa_)) {}
    ~Actions() {
        if (rc_ == 0) ::posix_spawn_file_actions_destroy(&fa_);
    }
    Actions(const Actions&) = delete;
    Actions& operator=(const Actions&) = delete;

    // 0, or the error number that keeps the rearrangement from being made.
    int add(const SpawnDup* dups, std::size_t n) {
        // A duplication onto its own number clears the not-inherited flag
        // in the child, as POSIX now asks and glibc does.
        for (std::size_t i = 0; rc_ == 0 && i < n; ++i)
            if (const int rc = ::posix_spawn_file_actions_adddup2(&fa_, dups[i].from, dups[i].onto))
                return rc;
        return rc_;
    }
    const posix_spawn_file_actions_t* get() const { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
    int rc_;
};

}  // namespace

int spawnvp(int mode, const char* name, char* const argv[], const SpawnDup* dups,
            std::size_t ndups) noexcept {
    if (mode != P_NOWAIT || !name || !argv || (ndups > 0 && !dups)) {
        errno = EINVAL;
        return -1;
    }
    if (!*name) {
        errno = SPAWN_NO_SUCH_FILE;
        return -1;
    }
    try {
        if (ndups == 0) return search(name, argv, nullptr);
        Actions actions;
        if (const int rc = actions.add(dups, ndups)) {
            errno = rc;
            return -1;
        }
        return search(name, argv, actions.get());
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
}

int waitchild(IProcessId id, ChildEnd* end) noexcept {
    // Only a real child: 0 and negative ids would wait for a whole group.
    if (id.processId() <= 0 || !end) {
        errno = id.processId() <= 0 ? ECHILD : EINVAL;
        return -1;
    }
    int wstatus = 0;
    pid_t got;
    do {
        got = ::waitpid(id.processId(), &wstatus, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return -1;
    if (WIFSIGNALED(wstatus)) {
        end->status = 0;
        end->signal = WTERMSIG(wstatus);
    } else {
        end->status = WEXITSTATUS(wstatus);
        end->signal = 0;
    }
    return 0;
}

int await_child(IProcessId id, const char* command) noexcept {
    ChildEnd end;
    if (waitchild(id, &end) != 0) {
        std::fprintf(stderr, "%s: can not wait for '%s': %s\n", program_invocation_name,
                     command ? command : "", std::strerror(errno));
        return 1;
    }
    if (end.succeeded()) return 0;
    if (end.signal == 0) {
        std::fprintf(stderr, "%s: '%s' exited with status %d\n", program_invocation_name,
                     command ? command : "", end.status);
    } else {
        const char* name = ::strsignal(end.signal);
        std::fprintf(stderr, "%s: '%s' was ended by signal %d (%s)\n", program_invocation_name,
                     command ? command : "", end.signal, name ? name : "unknown");
    }
    return 1;
}
