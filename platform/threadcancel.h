// Thread cancellation (pthread_cancel) unwinds the cancelled thread's stack
// with an exception of the C library's own, which a catch (...) meets too. A
// handler that ends without rethrowing it aborts the whole process. So every
// catch (...) that a blocking call can reach hands it on first:
//
//     catch (...) {
//         if (handling_cancellation()) throw;
//         ...
//     }
//
// libstdc++ also lets a handler name it (abi::__forced_unwind), but binds
// such a handler's parameter to no object, which the undefined-behaviour
// sanitizer reports; and other standard libraries name no type for it.
#ifndef SEQIO_PLATFORM_THREADCANCEL_H
#define SEQIO_PLATFORM_THREADCANCEL_H

#include <pthread.h>

#include <exception>

// Inside a catch (...) handler: whether the exception handled is a thread's
// cancellation. Being no C++ exception, it has no exception_ptr.
inline bool handling_cancellation() noexcept { return !std::current_exception(); }

// Holds a pending cancellation off for a scope, then puts the thread's
// cancel state back as it was. For the close that releases a descriptor on
// the way out (a destructor, a failed constructor): close is a cancellation
// point, and one acting there would unwind with the descriptor still open,
// or end the process when the caller is noexcept. The cancellation is not
// lost: the thread's next cancellation point acts on it. Never hold it
// around a read, a flush or a wait: those must stay cancellable.
class cancellation_disabled {
public:
    cancellation_disabled() noexcept { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    // Restoring the state is no cancellation point (deferred cancellation).
    ~cancellation_disabled() { pthread_setcancelstate(old_, nullptr); }

    cancellation_disabled(const cancellation_disabled&) = delete;
    cancellation_disabled& operator=(const cancellation_disabled&) = delete;

private:
    int old_ = PTHREAD_CANCEL_ENABLE;
};

#endif
