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

#include <exception>

// Inside a catch (...) handler: whether the exception handled is a thread's
// cancellation. Being no C++ exception, it has no exception_ptr.
inline bool handling_cancellation() noexcept { return !std::current_exception(); }

#endif
