// The library's echo server, counting the connections it takes and the
// clients it has finished with, so that a test knows when no client thread
// uses the listening buffer any more: only then may the listening buffer go.
#ifndef SEQIO_TESTS_COUNTING_ECHO_H
#define SEQIO_TESTS_COUNTING_ECHO_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "echo.h"

class CountingEcho : public echo::echobuf {
public:
    CountingEcho() : echo::echobuf(protocol::tcp, 0) {}

    void serve_client_on_thread(sockbuf::sockdesc sd) override {
        struct Count {
            CountingEcho& self;
            ~Count() {
                std::lock_guard<std::mutex> lock(self.mutex);
                ++self.finished;
                self.changed.notify_all();
            }
        } count{*this};
        echo::echobuf::serve_client_on_thread(sd);
    }

    // Counts the connections the server loop takes.
    using echo::echobuf::accept;
    sockbuf::sockdesc accept() override {
        if (failingAccept()) SOCKERR_THROW(failWith, "CountingEcho::accept()");
        const sockbuf::sockdesc sd = echo::echobuf::accept();
        std::lock_guard<std::mutex> lock(mutex);
        ++accepted;
        return sd;
    }

    // The next n accepts fail with the socket error `serrno` and take
    // nothing, as the system's accept does when a client resets before it is
    // taken or descriptors run short, which no test can bring about at will.
    void failAccepts(int n, int serrno) {
        std::lock_guard<std::mutex> lock(mutex);
        failuresLeft = n;
        failWith = serrno;
    }

    // False when fewer than n clients were finished within the limit.
    bool waitFinished(long n, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return finished >= n; });
    }
    // False when a connection the loop took was not finished within the limit.
    bool waitAllFinished(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return finished >= accepted; });
    }

    int fd() const { return sock; }

private:
    bool failingAccept() {
        std::lock_guard<std::mutex> lock(mutex);
        if (failuresLeft == 0) return false;
        --failuresLeft;
        return true;
    }

    std::mutex mutex;
    std::condition_variable changed;
    long finished = 0;
    long accepted = 0;
    int failuresLeft = 0;
    int failWith = 0;
};

#endif
