#include "sequen.h"

#include <cstring>
#include <new>

namespace {
inline int uc(char c) { return static_cast<unsigned char>(c); }
}  // namespace

// A device has only the directions it overrides.
int seqdev::readAtLeast(char*, int, int) { return -1; }
int seqdev::writeAtLeast(const char*, int, int) { return -1; }

seqbuf::seqbuf(int omode) : om(omode) {
    if (!(om & 3)) return;
    allocate();  // seqbuf's own doallocate: the derived buffer is not built yet
    split();
}

seqbuf::seqbuf(char* buf, int n, int omode) : om(omode) {
    const int in = (om & 1) ? 1 : 0, out = (om & 2) ? 1 : 0;
    // Both directions need at least one byte of region each.
    if (!buf || n < in + out || !(in || out)) return;
    setb(buf, buf + n, 0);
    split();
}

// Divides the area once: the regions never move afterwards.
void seqbuf::split() {
    if (!base()) return;
    const int in = (om & 1) ? 1 : 0, out = (om & 2) ? 1 : 0;
    y_pbase = base() + blen() * in / (in + out);
    if (in) setg(gbase(), gbase(), gbase());
    if (out) setp(pbeg(), pend());
}

seqbuf::~seqbuf() noexcept(false) { sync(); }

int seqbuf::doallocate() {
    char* p = new (std::nothrow) char[areaSize];
    if (!p) return EOF;
    setb(p, p + areaSize, 1);
    return 0;
}

// ---- input side ----

int seqbuf::underflow() {
    if (!gptr()) return EOF;
    if (gptr() < egptr()) return uc(*gptr());
    if (gptr() == gend() && eback() > gbase()) {
        setg(gbase(), gbase(), eback());
        return uc(*gptr());
    }
    // Consumed bytes still in the region are dropped by the refill.
    const int rlen = readSome(gbase(), static_cast<int>(gend() - gbase()));
    if (rlen <= 0) return EOF;
    setg(gbase(), gbase(), gbase() + rlen);
    return uc(*gptr());
}

int seqbuf::uflow() {
    const int c = underflow();
    if (c == EOF) return EOF;
    gbump(1);
    return c;
}

int seqbuf::pbackfail(int c) {
    if (!gptr() || gptr() != eback() || eback() != gbase() || egptr() >= gend()) return EOF;
    // The unread bytes become the read-ahead segment; c goes into the last
    // byte of the region and is read first.
    char* const oldEnd = egptr();
    setg(oldEnd, gend() - 1, gend());
    *gptr() = static_cast<char>(c);
    return c;
}

void seqbuf::mayberead() {
    if (!gptr()) return;
    if (gptr() == egptr()) setg(gbase(), gbase(), eback());
    if (egptr() < gend()) {
        const int rlen = readTry(egptr(), static_cast<int>(gend() - egptr()));
        if (rlen < 0) return;
        setg(gbase(), gptr(), egptr() + rlen);
        if (egptr() < gend()) return;
    }
    const int rlen = readTry(eback(), static_cast<int>(gptr() - eback()));
    if (rlen < 0) return;
    setg(eback() + rlen, gptr(), egptr());
}

int seqbuf::showmanyc() {
    if (!gptr()) return 0;
    int n = static_cast<int>(egptr() - gptr());
    if (egptr() == gend() && eback() > gbase()) n += static_cast<int>(eback() - gbase());
    return n;
}

int seqbuf::xsgetn(char* s, int n) {
    if (!gptr()) return 0;
    char* buf = s;
    int remain = n;
    while (remain > 0 && getn_step(buf, remain)) {
    }
    return static_cast<int>(buf - s);
}

// ---- output side ----

int seqbuf::flush_output() {
    if (!pptr()) return EOF;
    if (epptr() < pend()) {  // the older, wrapped tail goes first
        const int want = static_cast<int>(pend() - epptr());
        const int wlen = writeAll(epptr(), want);
        if (wlen < want) return EOF;
        asetp(pbeg(), pptr(), epptr() + wlen);
    }
    if (pbase() < pptr()) {
        const int want = static_cast<int>(pptr() - pbase());
        const int wlen = writeAll(pbase(), want);
        if (wlen < want) return EOF;
        setp(pbeg(), epptr());
    }
    return 0;
}

int seqbuf::overflow(int c) {
    if (!pptr()) return EOF;
    if (flush_output() == EOF) return EOF;
    if (c == EOF) return 0;
    return sputc(c);
}

int seqbuf::sync() {
    if (!base()) return EOF;
    const int flushr = flush_output();
    if (gptr()) setg(gbase(), gbase(), gbase());  // dropped even when the flush failed
    return flushr;
}

void seqbuf::maybewrite() {
    if (!pptr()) return;
    if (epptr() < pend()) {
        const int wlen = writeTry(epptr(), static_cast<int>(pend() - epptr()));
        if (wlen < 0) return;
        asetp(pbeg(), pptr(), epptr() + wlen);
        if (epptr() < pend()) return;
    }
    const int wlen = writeTry(pbase(), static_cast<int>(pptr() - pbase()));
    if (wlen < 0) return;
    asetp(pbase() + wlen, pptr(), epptr());
    if (pptr() == pbase()) setp(pbeg(), pend());
}

int seqbuf::xsputn(const char* s, int n) {
    if (!pptr()) return 0;
    const char* buf = s;
    int remain = n;
    while (remain > 0) {
        const int have = static_cast<int>(epptr() - pptr());
        if (remain <= have) {
            std::memcpy(pptr(), buf, static_cast<size_t>(remain));
            pbump(remain);
            buf += remain;
            break;
        }
        const int sz = static_cast<int>(pend() - pbeg());
        if (remain > sz + (pend() - pptr()) && flush_output() == EOF) return EOF;
        if (pptr() == pbeg() && epptr() == pend()) {
            // Empty: whole regions go straight from the caller's memory.
            const int atle = remain - remain % sz;
            const int wlen = writeAtLeast(buf, atle, remain);
            if (wlen <= 0) break;  // no direction, or a device that made no progress
            buf += wlen;
            remain -= wlen;
            continue;
        }
        const int expandRoom = static_cast<int>(pend() - epptr());
        if (expandRoom > 0) {
            // Write only as much of the tail as the data needs.
            const int expanded = writeAtLeast(epptr(), remain - have, expandRoom);
            if (expanded < 0) break;
            asetp(pbeg(), pptr(), epptr() + expanded);
            if (remain <= have + expanded) continue;
        }
        const int movec = static_cast<int>(epptr() - pptr());
        std::memcpy(pptr(), buf, static_cast<size_t>(movec));
        pbump(movec);
        buf += movec;
        remain -= movec;
        // Wrap: the written bytes before pbase() become room, the unwritten
        // bytes up to the region end the pending tail.
        if (pptr() == pend()) setp(pbeg(), pbase());
    }
    return static_cast<int>(buf - s);
}
