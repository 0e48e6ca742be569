// The thread stand-ins: counted references and detached threads.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "iexception.h"
#include "ithread.h"

namespace {

using namespace std::chrono_literals;

// Counts the function objects that have run and that are gone.
struct Tally {
    std::mutex mutex;
    std::condition_variable changed;
    int ran = 0;
    int gone = 0;
    std::thread::id runner;

    void add(int Tally::*which) {
        std::lock_guard<std::mutex> lock(mutex);
        ++(this->*which);
        changed.notify_all();
    }
    // Waits (at most 20 s, to fail instead of hanging) until n are gone.
    bool waitGone(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return gone >= n; });
    }
};

class Fn : public IThreadFn {
public:
    explicit Fn(Tally& t, int mode = 0) : tally(t), mode(mode) {}
    ~Fn() override { tally.add(&Tally::gone); }
    void run() override {
        {
            std::lock_guard<std::mutex> lock(tally.mutex);
            tally.runner = std::this_thread::get_id();
        }
        tally.add(&Tally::ran);
        if (mode == 1) throw IInvalidParameter("thrown by a thread");
        if (mode == 2) throw std::runtime_error("not of the framework");
    }

private:
    Tally& tally;
    int mode;
};

struct LogCount {
    std::atomic<int> entries{0};
    static void sink(const IException&, void* self) { ++static_cast<LogCount*>(self)->entries; }
    LogCount() { IException::setLogSink(&LogCount::sink, this); }
    ~LogCount() { IException::setLogSink(nullptr, nullptr); }
};

}  // namespace

TEST(IReference, AdoptsTheFirstCountAndDeletesAtTheLast) {
    Tally tally;
    Fn* fn = new Fn(tally);
    EXPECT_EQ(fn->useCount(), 1u);
    {
        IReference<IThreadFn> a(fn);  // adopts: no count added
        EXPECT_EQ(fn->useCount(), 1u);
        IReference<IThreadFn> b(a);
        EXPECT_EQ(fn->useCount(), 2u);
        IReference<IThreadFn> c;
        c = b;
        EXPECT_EQ(fn->useCount(), 3u);
        b.release();
        IReference<IThreadFn>& self = c;
        c = self;  // self-assignment keeps the count
        EXPECT_EQ(fn->useCount(), 2u);
        EXPECT_EQ(tally.gone, 0);
    }
    EXPECT_EQ(tally.gone, 1);
}

TEST(IThread, RunsDetachedAndReleasesItsReference) {
    Tally tally;
    {
        IReference<IThreadFn> ref(new Fn(tally));
        IThread thread(ref, IThread::defaultAutoInitGUI());
    }  // both local handles go at once; the thread keeps the object alive
    ASSERT_TRUE(tally.waitGone(1));
    EXPECT_EQ(tally.ran, 1);
    EXPECT_NE(tally.runner, std::this_thread::get_id());
}

// The creator and the thread drop their references at about the same time,
// many times over: the count must stay exact (run under the thread sanitizer).
TEST(IThread, ConcurrentReleasesFreeEachObjectOnce) {
    Tally tally;
    constexpr int threads = 200;
    for (int i = 0; i < threads; ++i) {
        IReference<IThreadFn> ref(new Fn(tally));
        IThread thread(ref);
    }
    ASSERT_TRUE(tally.waitGone(threads));
    EXPECT_EQ(tally.ran, threads);
    EXPECT_EQ(tally.gone, threads);
}

TEST(IThread, AnExceptionEndsOnlyItsThread) {
    LogCount log;
    Tally tally;
    {
        IReference<IThreadFn> framework(new Fn(tally, 1));
        IThread first(framework);
        IReference<IThreadFn> other(new Fn(tally, 2));
        IThread second(other);
    }
    ASSERT_TRUE(tally.waitGone(2));
    EXPECT_EQ(tally.ran, 2);
    EXPECT_EQ(log.entries.load(), 1);  // only the framework's exception is logged
}

// Blocks its thread in a read of a pipe nobody writes, once it has said which
// thread it is.
class Blocker : public IThreadFn {
public:
    Blocker(Tally& t, int fd) : tally(t), fd(fd) {}
    ~Blocker() override { tally.add(&Tally::gone); }
    void run() override {
        self = pthread_self();
        tally.add(&Tally::ran);
        char c;
        (void)::read(fd, &c, 1);
    }
    pthread_t self{};

private:
    Tally& tally;
    int fd;
};

// A cancelled thread unwinds to its end through the guard that keeps an
// exception to its thread (swallowing the unwinding would abort the
// process), and its function object goes as after any end. In a child
// process, so that an abort fails the test, not the suite.
TEST(IThreadDeathTest, ACancelledThreadUnwindsToItsEnd) {
#ifndef __GLIBCXX__
    GTEST_SKIP()
        << "with libc++ and LLVM's libunwind, cancelling any thread with C++ frames crashes";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Tally tally;
            int fds[2];
            if (::pipe(fds) != 0) std::_Exit(2);
            auto* blocker = new Blocker(tally, fds[0]);
            {
                IReference<IThreadFn> ref(blocker);
                IThread thread(ref);
                std::unique_lock<std::mutex> lock(tally.mutex);
                if (!tally.changed.wait_for(lock, 20s, [&] { return tally.ran == 1; }))
                    std::_Exit(3);
                pthread_cancel(blocker->self);
            }
            std::_Exit(tally.waitGone(1) ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}
