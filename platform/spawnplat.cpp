#include "spawnplat.h"

#include <spawn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

extern char** environ;

namespace {

enum Outcome { notHere, started, failed };

// Starts the file at `path` if there is one. A missing file or a directory
// is not a program file: the search goes on.
Outcome tryStart(const std::string& path, char* const argv[], pid_t* pid, int* firstError) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        // A directory we may not search, or a name too long, hides nothing
        // we could start; remember why in case nothing else is found.
        if (errno != ENOENT && errno != ENOTDIR && *firstError == 0) *firstError = errno;
        return notHere;
    }
    if (S_ISDIR(st.st_mode)) return notHere;
    const int rc = ::posix_spawn(pid, path.c_str(), nullptr, nullptr, argv, environ);
    if (rc == 0) return started;
    errno = rc;
    return failed;
}

int search(const char* name, char* const argv[]) {
    pid_t pid = 0;
    int firstError = 0;
    Outcome o = notHere;
    if (name[0] == '/') {
        o = tryStart(name, argv, &pid, &firstError);
    } else {
        o = tryStart(name, argv, &pid, &firstError);
        const char* path = std::getenv("PATH");
        for (const char* dir = path; o == notHere && dir && *dir;) {
            const char* end = std::strchr(dir, ':');
            const std::string::size_type len = end ? end - dir : std::strlen(dir);
            // An empty entry is the current directory, tried first already.
            if (len > 0) {
                std::string candidate(dir, len);
                candidate += '/';
                candidate += name;
                o = tryStart(candidate, argv, &pid, &firstError);
            }
            dir = end ? end + 1 : nullptr;
        }
    }
    if (o == started) return pid;
    if (o == notHere) errno = firstError ? firstError : SPAWN_NO_SUCH_FILE;
    return -1;
}

}  // namespace

int spawnvp(int mode, const char* name, char* const argv[]) noexcept {
    if (mode != P_NOWAIT || !name || !argv) {
        errno = EINVAL;
        return -1;
    }
    if (!*name) {
        errno = SPAWN_NO_SUCH_FILE;
        return -1;
    }
    try {
        return search(name, argv);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
}
