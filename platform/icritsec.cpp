#include "icritsec.h"

#include <mutex>

namespace {

// Built on first use, so a critical section entered during static
// initialisation finds it ready; never destroyed, so one left at exit is
// harmless.
std::recursive_mutex& section() {
    static std::recursive_mutex* const m = new std::recursive_mutex;
    return *m;
}

}  // namespace

ICritSec::ICritSec() { section().lock(); }

ICritSec::~ICritSec() { section().unlock(); }
