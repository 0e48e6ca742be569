// A scripted peer for exact protocol bytes, on 127.0.0.1.
//
// It accepts one connection, sends its greeting, then hands every line it
// receives (up to and including LF) to the script, which answers through
// send() and may end its side (hangUp) or the connection (closeAfterReply).
// Every byte received is recorded. Waits are bounded, so a client
// that goes silent fails the test instead of hanging it.
#ifndef SEQIO_TESTS_DIALOG_SERVER_H
#define SEQIO_TESTS_DIALOG_SERVER_H

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>

class DialogServer {
public:
    using Script = std::function<void(const std::string& line, DialogServer& peer)>;

    struct Options {
        std::string greeting;              // sent on connection; may be empty
        int piece = 0;                     // > 0: replies go out in pieces of this size
        bool hangUpAfterGreeting = false;  // close the sending side after the greeting
    };

    static constexpr int waitMs = 20000;

    DialogServer(Options options, Script script)
        : options_(std::move(options)), script_(std::move(script)) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), n) != 0 ||
            ::listen(listenFd_, 1) != 0 ||
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            ADD_FAILURE() << "dialog server cannot listen";
            return;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~DialogServer() {
        join();
        if (listenFd_ >= 0) ::close(listenFd_);
    }

    DialogServer(const DialogServer&) = delete;
    DialogServer& operator=(const DialogServer&) = delete;

    int port() const { return port_; }

    // Waits until the client has closed the connection.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    std::string received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

    // From the script: answer the client.
    void send(const std::string& bytes) {
        const size_t step = options_.piece > 0 ? static_cast<size_t>(options_.piece) : bytes.size();
        for (size_t at = 0; at < bytes.size(); at += step) {
            const size_t n = std::min(step, bytes.size() - at);
            if (::send(fd_, bytes.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) {
                ADD_FAILURE() << "dialog server cannot send";
                return;
            }
        }
    }

    // From the script: waits up to ms for more bytes from the client (or its
    // close), leaving them to be read; false when it stayed silent.
    bool awaitClient(int ms) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }

    // From the script: the client reads the end of the stream from now on.
    void hangUp() { ::shutdown(fd_, SHUT_WR); }

    // From the script: close the connection once this reply is out. The end
    // of the stream goes out at once, so the client reads it (and no reset)
    // even when a command of its own comes before the close; what it sends
    // later is refused.
    void closeAfterReply() {
        hangUp();
        closing_ = true;
    }

private:
    bool ready(int fd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) == 1) return true;
        ADD_FAILURE() << "dialog server: the client went silent";
        return false;
    }

    void serve() {
        if (!ready(listenFd_)) return;
        fd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd_ < 0) return;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!options_.greeting.empty()) send(options_.greeting);
        if (options_.hangUpAfterGreeting) hangUp();
        std::string pending;
        char buf[4096];
        while (!closing_ && ready(fd_)) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.append(buf, static_cast<size_t>(n));
            }
            pending.append(buf, static_cast<size_t>(n));
            for (size_t eol; !closing_ && (eol = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, eol + 1);
                pending.erase(0, eol + 1);
                if (script_) script_(line, *this);
            }
        }
        ::close(fd_);
    }

    Options options_;
    Script script_;
    int listenFd_ = -1;
    int fd_ = -1;
    int port_ = 0;
    bool closing_ = false;  // the serving thread's own
    std::mutex mutex_;
    std::string received_;
    std::thread thread_;
};

#endif
