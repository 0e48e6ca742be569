// Small helpers shared by the handle, pipe, redirection and child tests:
// descriptor checks, a scratch directory with child scripts, and a bounded
// wait for a child.
#ifndef SEQIO_TESTS_HANDTEST_H
#define SEQIO_TESTS_HANDTEST_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "scratch.h"

namespace handtest {

// Descriptors open in this process; the count of the directory handle the
// count itself uses is the same in every call.
inline int openDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// A pipe whose ends the test closes itself unless a device took them.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    // The device now owns this end.
    unsigned long giveRead() { return static_cast<unsigned long>(std::exchange(r, -1)); }
    unsigned long giveWrite() { return static_cast<unsigned long>(std::exchange(w, -1)); }
    void closeRead() { ::close(std::exchange(r, -1)); }
    void closeWrite() { ::close(std::exchange(w, -1)); }
};

inline bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }
inline bool isCloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
inline void setCloexec(int fd, bool on) { ::fcntl(fd, F_SETFD, on ? FD_CLOEXEC : 0); }

// The file behind a descriptor: two descriptors on one file give one value.
inline std::string fileOf(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return "closed";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// What a standard handle is, for "left as it was" checks.
inline std::string handleState(int fd) {
    return fileOf(fd) + (isCloexec(fd) ? "/noinherit" : "/inherit");
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

inline void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << data;
    }
    ::chmod(path.c_str(), mode);
}

// A scratch directory, removed with everything in it, with child scripts.
class TempDir {
public:
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // An executable shell script `name` with the given body.
    void script(const std::string& name, const std::string& body, mode_t mode = 0755) const {
        writeFile(file(name), "#!/bin/sh\n" + body + "\n", mode);
    }

private:
    const ScratchDir dir_{"hand"};
    const std::string path_ = dir_.path().string();
};

// Changes the working directory for a scope.
class InDirectory {
public:
    explicit InDirectory(const std::string& dir) : old_(::open(".", O_RDONLY | O_CLOEXEC)) {
        if (::chdir(dir.c_str()) != 0) std::abort();
    }
    ~InDirectory() {
        if (::fchdir(old_) != 0) std::abort();
        ::close(old_);
    }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;

private:
    int old_;
};

// Sets an environment variable for a scope.
class WithEnv {
public:
    WithEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~WithEnv() {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }
    WithEnv(const WithEnv&) = delete;
    WithEnv& operator=(const WithEnv&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// The exit status of a child, or -1 if it has not ended within 30 s (it is
// then killed, so that a failing test does not hang).
inline int waitChild(pid_t pid) {
    for (int i = 0; i < 3000; ++i) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

}  // namespace handtest

#endif
