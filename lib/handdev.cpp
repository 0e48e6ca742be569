#include "handdev.h"

#include <exception>

#include "iexception.h"
#include "threadcancel.h"

namespace {

// A failed close is reported, except while another exception unwinds: that
// one is the caller's news, and the handle is gone either way. A pending
// cancellation waits for the thread's next cancellation point: acting in the
// close, it would unwind with the handle still open, or end the process
// under the pipe streams' noexcept destructors.
void closeHandle(HFILE handle) {
    APIRET rc;
    {
        const cancellation_disabled hold;
        rc = DosClose(handle);
    }
    if (rc != 0 && std::uncaught_exceptions() == 0) throw IAccessError("Can not close.", rc);
}

// Writes out a buffer's pending output from its destructor. While another
// exception unwinds, a failure is dropped: a second exception leaving a
// destructor would end the program.
void syncOnDestroy(seqbuf& b) {
    if (std::uncaught_exceptions() == 0) {
        b.sync();
        return;
    }
    try {
        b.sync();
    } catch (...) {
        if (handling_cancellation()) throw;
    }
}

}  // namespace

readHandDev::readHandDev(unsigned long file) : handle(file) {}

readHandDev::~readHandDev() noexcept(false) { closeHandle(handle); }

// Each call asks for all the room left, so one call may bring more than
// `atleast`; the loop stops as soon as `atleast` is reached, so it never
// waits for bytes the caller did not insist on.
int readHandDev::readAtLeast(char* buf, int atleast, int remain) {
    const char* const start = buf;
    while (remain > 0 && atleast > 0) {
        ULONG size = 0;
        const APIRET rc = DosRead(handle, buf, static_cast<ULONG>(remain), &size);
        buf += size;
        remain -= static_cast<int>(size);
        atleast -= static_cast<int>(size);
        if (rc == ERROR_HANDLE_EOF || rc == ERROR_NO_DATA) break;
        if (rc != 0) throw IAccessError("Can not read.", rc);
        if (size == 0) break;  // end of input
    }
    return static_cast<int>(buf - start);
}

writeHandDev::writeHandDev(unsigned long file) : handle(file) {}

writeHandDev::~writeHandDev() noexcept(false) { closeHandle(handle); }

int writeHandDev::writeAtLeast(const char* buf, int atleast, int remain) {
    const char* const start = buf;
    while (remain > 0 && atleast > 0) {
        ULONG size = 0;
        const APIRET rc = DosWrite(handle, buf, static_cast<ULONG>(remain), &size);
        buf += size;
        remain -= static_cast<int>(size);
        atleast -= static_cast<int>(size);
        if (rc != 0) throw IAccessError("Can not write.", rc);
        // A write that takes nothing would take nothing again: the caller
        // sees the short count.
        if (size == 0) break;
    }
    return static_cast<int>(buf - start);
}

// The buffers write out pending output while their own device is whole; by
// the time seqbuf's destructor runs, the device bases are gone. Should that
// write throw, the device bases still close their handles as the object
// unwinds.
readHandBuf::readHandBuf(unsigned long file) : seqbuf(1), readHandDev(file) {}

readHandBuf::~readHandBuf() noexcept(false) { syncOnDestroy(*this); }

writeHandBuf::writeHandBuf(unsigned long file) : seqbuf(2), writeHandDev(file) {}

writeHandBuf::~writeHandBuf() noexcept(false) { syncOnDestroy(*this); }

rwHandBuf::rwHandBuf(unsigned long ifile, unsigned long ofile)
    : seqbuf(3), readHandDev(ifile), writeHandDev(ofile) {}

rwHandBuf::~rwHandBuf() noexcept(false) { syncOnDestroy(*this); }
