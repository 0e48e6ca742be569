// Handle devices and the buffers over them.
//
// readHandDev reads from a handle, writeHandDev writes to one; each owns its
// handle from construction and closes it in its destructor, used or not.
// readHandBuf (input), writeHandBuf (output) and rwHandBuf (input from one
// handle, output to another, which must be distinct) are seqbufs whose
// device is their own private device base, so they own their handles too.
//
// What blocks: readAtLeast waits until `atleast` bytes have arrived or the
// input ends, and stops as soon as it has them; writeAtLeast waits until
// `atleast` bytes are written. readTry/writeTry (and any count of 0 or less)
// return 0 at once without a system call; readSome is exactly one system
// read, writeSome exactly one system write. A buffer's refill is one
// readSome.
//
// What throws, as IAccessError with the system's error number as its id:
// "Can not read.", "Can not write." (a pipe whose reader has gone included:
// it never raises SIGPIPE) and, from the destructors, "Can not close.". A
// buffer's destructor writes pending output first and may throw what that
// write throws. Destructors throw only when no other exception is unwinding,
// and release the handles in every case. A pending cancellation of the
// thread acts in that write (a cancellation point), never in the close.
#ifndef SEQIO_HANDDEV_H
#define SEQIO_HANDDEV_H

#include "doscalls.h"
#include "sequen.h"

class readHandDev : public virtual seqdev {
public:
    readHandDev(unsigned long file);
    int readAtLeast(char* buf, int atleast, int remain) override;
    ~readHandDev() noexcept(false) override;

    readHandDev() = delete;
    readHandDev(const readHandDev&) = delete;
    readHandDev& operator=(const readHandDev&) = delete;

private:
    HFILE handle;
};

class writeHandDev : public virtual seqdev {
public:
    writeHandDev(unsigned long file);
    int writeAtLeast(const char* buf, int atleast, int remain) override;
    ~writeHandDev() noexcept(false) override;

    writeHandDev() = delete;
    writeHandDev(const writeHandDev&) = delete;
    writeHandDev& operator=(const writeHandDev&) = delete;

private:
    HFILE handle;
};

// Input only: the whole 8192-byte area is the get region.
class readHandBuf : public seqbuf, private readHandDev {
public:
    readHandBuf(unsigned long file);
    ~readHandBuf() noexcept(false) override;

    readHandBuf() = delete;
    readHandBuf(const readHandBuf&) = delete;
    readHandBuf& operator=(const readHandBuf&) = delete;
};

// Output only: the whole 8192-byte area is the put region.
class writeHandBuf : public seqbuf, private writeHandDev {
public:
    writeHandBuf(unsigned long file);
    ~writeHandBuf() noexcept(false) override;

    writeHandBuf() = delete;
    writeHandBuf(const writeHandBuf&) = delete;
    writeHandBuf& operator=(const writeHandBuf&) = delete;
};

// Both directions, 4096 bytes each. The destructor closes ofile, then ifile.
class rwHandBuf : public seqbuf, private readHandDev, private writeHandDev {
public:
    rwHandBuf(unsigned long ifile, unsigned long ofile);
    ~rwHandBuf() noexcept(false) override;

    rwHandBuf() = delete;
    rwHandBuf(const rwHandBuf&) = delete;
    rwHandBuf& operator=(const rwHandBuf&) = delete;
};

#endif
