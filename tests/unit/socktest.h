// Small helpers shared by the socket tests: counting the exception log's
// entries, and the error number an operation throws.
#ifndef SEQIO_TESTS_SOCKTEST_H
#define SEQIO_TESTS_SOCKTEST_H

#include "sockstream.h"

namespace socktest {

// Counts logged exceptions while it lives.
struct LogCounter {
    struct Count {
        int entries = 0;
        static void sink(const IException&, void* self) { ++static_cast<Count*>(self)->entries; }
    } count;
    LogCounter() { IException::setLogSink(&Count::sink, &count); }
    ~LogCounter() { IException::setLogSink(nullptr, nullptr); }
    LogCounter(const LogCounter&) = delete;
    LogCounter& operator=(const LogCounter&) = delete;
};

// The sockerr number f throws, or 0 when it throws none.
int errorOf(auto&& f) {
    try {
        f();
    } catch (const sockerr& e) {
        return e.serrno();
    }
    return 0;
}

}  // namespace socktest

#endif
