// Sequential byte devices and the buffered stream buffer over them.
//
// seqdev is a device that reads bytes, writes bytes, or both, in order and
// without positioning. A device overrides readAtLeast, writeAtLeast or both;
// the six wrappers reach them through the virtual table. The contract:
//   - the result is the number of bytes moved, 0..max; the device waits until
//     `atleast` bytes have moved (with atleast <= 0 it does not wait), and may
//     move more, up to the maximum, where it can without waiting;
//   - a read result below `atleast` means the stream has ended;
//   - a negative result means the device has no such direction;
//   - a failure is thrown as the device's exception, never returned.
//
// seqbuf is a classic stream buffer whose only way out is its seqdev base.
// It owns one 8192-byte area (unless given one), split once by the open mode:
// input only, all get region; output only, all put region; both, 4096 each.
// Input is kept as a ring of two segments (current and read-ahead), output as
// a ring of head and pending tail. Blocks that are whole multiples of a
// region pass straight between the device and the caller's memory. A device
// failure passes through every operation unchanged; bytes a block read had
// copied into the caller's memory by then stay there, uncounted (a device
// that keeps its failure for the next read overrides xsgetn, with getn_step).
// Not copyable. One thread at a time.
#ifndef SEQIO_SEQUEN_H
#define SEQIO_SEQUEN_H

#include "classicio.h"

class seqdev {
public:
    seqdev() = default;
    virtual int readAtLeast(char* buf, int atleast, int maxr);
    virtual int readAll(char* buf, int size) { return readAtLeast(buf, size, size); }
    virtual int readSome(char* buf, int size) { return readAtLeast(buf, 1, size); }
    virtual int readTry(char* buf, int size) { return readAtLeast(buf, 0, size); }
    virtual int writeAtLeast(const char* buf, int atleast, int maxw);
    virtual int writeAll(const char* buf, int size) { return writeAtLeast(buf, size, size); }
    virtual int writeSome(const char* buf, int size) { return writeAtLeast(buf, 1, size); }
    virtual int writeTry(const char* buf, int size) { return writeAtLeast(buf, 0, size); }
    virtual ~seqdev() noexcept(false) = default;
};

class seqbuf : public streambuf, protected virtual seqdev {
public:
    // Allocates its own 8192-byte area (omode: 1 input, 2 output, 3 both).
    explicit seqbuf(int omode);
    // Works in the caller's n bytes at buf and never frees them. An area that
    // leaves a direction in use with no room at all is refused: the buffer
    // then has no area.
    seqbuf(char* buf, int n, int omode);
    // Discards buffered input; cannot write pending output any more, since the
    // derived device is gone: a device buffer calls sync() in its own
    // destructor.
    ~seqbuf() noexcept(false) override;

    seqbuf(const seqbuf&) = delete;
    seqbuf& operator=(const seqbuf&) = delete;

    int doallocate() override;
    int overflow(int c = EOF) override;
    int underflow() override;
    int pbackfail(int c) override;
    // Writes all pending output, then discards all buffered input.
    int sync() override;
    int xsputn(const char* s, int n) override;
    int xsgetn(char* s, int n) override;

    virtual int uflow();
    // Reads ahead without waiting, as far as the get region has room.
    virtual void mayberead();
    // Writes out without waiting, as much as the device takes.
    virtual void maybewrite();

    static constexpr int areaSize = 8192;

protected:
    // Buffered input bytes: the current segment and the read-ahead segment.
    virtual int showmanyc();
    // One step of xsgetn: copies buffered bytes to buf or, with none
    // buffered, reads whole regions straight into buf and the rest into the
    // region. buf and remain follow every block as it is taken, also when a
    // device failure leaves the step. False when the device has no more.
    bool getn_step(char*& buf, int& remain);

    char* gbase() const noexcept { return base(); }
    char* gend() const noexcept { return y_pbase; }
    char* pbeg() const noexcept { return y_pbase; }
    char* pend() const noexcept { return ebuf(); }
    void asetp(char* b, char* start, char* fin) noexcept {
        setp(b, fin);
        pbump(static_cast<int>(start - b));
    }

private:
    void split();
    int flush_output();

    char* y_pbase = nullptr;
    int om;
};

// Inline: a block read spanning several regions takes several steps, and
// buf and remain stay in registers.
inline bool seqbuf::getn_step(char*& buf, int& remain) {
    if (gptr() == egptr() && eback() <= gbase()) {
        const int sz = static_cast<int>(gend() - gbase());
        // Whole regions go straight into the caller's memory.
        const int atle = remain - remain % sz;
        if (atle > 0) {
            const int rlen = readAtLeast(buf, atle, remain);
            if (rlen <= 0) return false;
            buf += rlen;
            remain -= rlen;
        }
        // The rest comes through the region; with nothing still wanted this
        // only takes what is at hand.
        const int rlen = readAtLeast(gbase(), remain, sz);
        if (rlen <= 0) return false;
        setg(gbase(), gbase(), gbase() + rlen);
        return true;
    }
    const int avail = static_cast<int>(egptr() - gptr());
    const int movec = remain < avail ? remain : avail;
    std::memcpy(buf, gptr(), static_cast<size_t>(movec));
    gbump(movec);
    buf += movec;
    remain -= movec;
    if (gptr() == egptr() && egptr() == gend()) setg(gbase(), gbase(), eback());
    return true;
}

#endif
