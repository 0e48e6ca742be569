#include "ithread.h"

#include <system_error>
#include <thread>

#include "iexception.h"
#include "threadcancel.h"

void IRefCounted::removeRef() noexcept {
    // acq_rel: every use of the object by other holders happens before the
    // delete done by the last one.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

namespace {

// A thread's own body. The standard would end the whole process on an
// exception leaving a thread; one failed client must not take a server down.
// A cancelled thread unwinds to its end, through here: not noexcept.
void runGuarded(IThreadFn& fn) {
    try {
        fn.run();
    } catch (IException& e) {
        try {
            e.logExceptionData();
        } catch (...) {
        }
    } catch (...) {
        if (handling_cancellation()) throw;
    }
}

}  // namespace

IThread::IThread(const IReference<IThreadFn>& fn, bool) {
    try {
        // The copy in the closure is the thread's reference; it goes when the
        // closure does, after run() returns.
        std::thread([ref = fn] { runGuarded(*ref); }).detach();
    } catch (const std::system_error& e) {
        IOutOfSystemResource failure("Cannot start a thread",
                                     static_cast<unsigned long>(e.code().value()));
        failure.addLocation(IExceptionLocation(
            __FILE_NAME__, "IThread::IThread(const IReference<IThreadFn>&,bool)", __LINE__));
        failure.logExceptionData();
        throw failure;
    }
}
