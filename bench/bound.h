// The limit of every case: the system calls that seqio's rules mandate for
// it and nothing else, once through a minimal std::streambuf (Buf, used with
// the standard streams' `<<`, getline and read/write) and once with plain
// memchr and memcpy on the same region (the region* functions).
//
// The rules kept, as the library's buffer and devices make them:
// - regions: 8192 bytes for a buffer of one direction, 4096 each way for
//   one of both;
// - the socket device asks the out-of-band mark (ioctl SIOCATMARK) before
//   every receive; once the minimum is met it goes on only while a readiness
//   poll that does not wait finds more at hand and the region leaves room;
// - the handle device (pipes) reads until the minimum is met and no further;
// - a read or write larger than the region moves its whole multiples of the
//   region straight between the device and the caller's memory, the rest
//   through the region; a flush writes what is pending in one call.
#ifndef SEQIO_BENCH_BOUND_H
#define SEQIO_BENCH_BOUND_H

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ios>
#include <streambuf>

#include "common.h"

namespace bench::bound {

// ---- the devices ----

inline bool readyNow(int fd, short events) {
    pollfd p{fd, events, 0};
    int r;
    while ((r = ::poll(&p, 1, 0)) == -1 && errno == EINTR) {
    }
    if (r == -1) fail("poll");
    return r > 0;
}

// The loop of a device transfer: `step(p, atleast, max)` makes one call and
// returns the bytes it moved, or 0 to stop (the end, or nothing more wanted).
template <class Ptr, class Step>
int transfer(Ptr buf, int atleast, int max, Step step) {
    Ptr p = buf;
    while (max > 0) {
        const int n = step(p, atleast, max);
        if (n <= 0) break;
        p += n;
        atleast -= n;
        max -= n;
    }
    return static_cast<int>(p - buf);
}

struct SocketDevice {
    int fd;

    int read(char* buf, int atleast, int maxr) const {
        return transfer(buf, atleast, maxr, [this](char* p, int least, int max) {
            if (least <= 0 && !readyNow(fd, POLLIN)) return 0;
            int mark = 0;
            if (::ioctl(fd, SIOCATMARK, &mark) == -1) fail("ioctl(SIOCATMARK)");
            const ssize_t n = ::recv(fd, p, static_cast<size_t>(max), 0);
            if (n == -1) fail("recv");
            return static_cast<int>(n);
        });
    }

    // Without a minimum still to meet a send must not wait: it polls first
    // and takes what fits.
    int write(const char* buf, int atleast, int maxw) const {
        return transfer(buf, atleast, maxw, [this](const char* p, int least, int max) {
            if (least <= 0 && !readyNow(fd, POLLOUT)) return 0;
            const int flags = MSG_NOSIGNAL | (least > 0 ? 0 : MSG_DONTWAIT);
            const ssize_t n = ::send(fd, p, static_cast<size_t>(max), flags);
            if (n == -1 && errno == EAGAIN && least <= 0) return 0;
            if (n == -1) fail("send");
            return static_cast<int>(n);
        });
    }
};

// Reads and writes stop once the minimum is met: a handle device never
// takes more than it was asked to insist on.
struct HandleDevice {
    int fd;

    int read(char* buf, int atleast, int maxr) const {
        return transfer(buf, atleast, maxr, [this](char* p, int least, int max) {
            if (least <= 0) return 0;
            ssize_t n;
            while ((n = ::read(fd, p, static_cast<size_t>(max))) == -1 && errno == EINTR) {
            }
            if (n == -1) fail("read");
            return static_cast<int>(n);
        });
    }

    int write(const char* buf, int atleast, int maxw) const {
        return transfer(buf, atleast, maxw, [this](const char* p, int least, int max) {
            if (least <= 0) return 0;
            ssize_t n;
            while ((n = ::write(fd, p, static_cast<size_t>(max))) == -1 && errno == EINTR) {
            }
            if (n <= 0) fail("write");
            return static_cast<int>(n);
        });
    }
};

// ---- the regions ----

constexpr int areaSize = 8192;

// The get region [base, base + size) with its unread segment [g, eg).
struct GetRegion {
    char* base;
    int size;
    char* g;
    char* eg;
};

// The put region [base, base + size), pending output [base, p).
struct PutRegion {
    char* base;
    int size;
    char* p;
};

template <class Device>
bool regionFill(const Device& dev, GetRegion& r) {
    const int n = dev.read(r.base, 1, r.size);
    if (n <= 0) return false;
    r.g = r.base;
    r.eg = r.base + n;
    return true;
}

template <class Device>
long regionRead(const Device& dev, GetRegion& r, char* s, long n) {
    char* buf = s;
    long remain = n;
    while (remain > 0) {
        if (r.g == r.eg) {
            const long whole = remain - remain % r.size;
            if (whole > 0) {
                const int got = dev.read(buf, static_cast<int>(whole), static_cast<int>(remain));
                if (got <= 0) break;
                buf += got;
                remain -= got;
            }
            // With nothing still wanted this takes only what is at hand.
            const int got = dev.read(r.base, static_cast<int>(remain), r.size);
            if (got <= 0) break;
            r.g = r.base;
            r.eg = r.base + got;
        } else {
            const long move = remain < r.eg - r.g ? remain : r.eg - r.g;
            std::memcpy(buf, r.g, static_cast<size_t>(move));
            r.g += move;
            buf += move;
            remain -= move;
        }
    }
    return buf - s;
}

// One line into s (at most n-1 characters, the delimiter consumed and not
// stored; a longer line is cut and the rest comes next); false at the end of
// the stream with nothing read. `got` is the count consumed.
template <class Device>
bool regionGetline(const Device& dev, GetRegion& r, char* s, int n, long& got) {
    got = 0;
    long room = n - 1;
    while (room > 0) {
        if (r.g == r.eg && !regionFill(dev, r)) break;
        const long avail = r.eg - r.g;
        const long scan = avail < room ? avail : room;
        const char* nl =
            static_cast<const char*>(std::memchr(r.g, '\n', static_cast<size_t>(scan)));
        const long take = nl ? nl - r.g : scan;
        std::memcpy(s, r.g, static_cast<size_t>(take));
        s += take;
        r.g += take;
        room -= take;
        got += take;
        if (nl) {
            ++r.g;
            ++got;
            break;
        }
    }
    *s = '\0';
    return got > 0;
}

template <class Device>
bool regionFlush(const Device& dev, PutRegion& r) {
    const int n = static_cast<int>(r.p - r.base);
    if (n > 0 && dev.write(r.base, n, n) < n) return false;
    r.p = r.base;
    return true;
}

template <class Device>
long regionWrite(const Device& dev, PutRegion& r, const char* s, long n) {
    long done = 0;
    while (done < n) {
        const long room = r.base + r.size - r.p;
        const long rest = n - done;
        if (rest <= room) {
            std::memcpy(r.p, s + done, static_cast<size_t>(rest));
            r.p += rest;
            return n;
        }
        if (r.p == r.base) {
            // Empty: whole regions go straight from the caller's memory.
            const long whole = rest - rest % r.size;
            const int sent = dev.write(s + done, static_cast<int>(whole), static_cast<int>(rest));
            if (sent <= 0) break;
            done += sent;
            continue;
        }
        std::memcpy(r.p, s + done, static_cast<size_t>(room));
        r.p += room;
        done += room;
        if (!regionFlush(dev, r)) break;
    }
    return done;
}

// The regions of a buffer opened for input, output or both.
struct Area {
    char bytes[areaSize];
    GetRegion get;
    PutRegion put;

    explicit Area(std::ios::openmode mode) {
        const bool in = (mode & std::ios::in) != 0, out = (mode & std::ios::out) != 0;
        const int inSize = in ? (out ? areaSize / 2 : areaSize) : 0;
        get = {bytes, inSize, bytes, bytes};
        put = {bytes + inSize, out ? areaSize - inSize : 0, bytes + inSize};
    }
    Area(const Area&) = delete;
    Area& operator=(const Area&) = delete;
};

// ---- the minimal std::streambuf ----

// Owns the descriptor; writes out what is pending when destroyed. Each
// virtual takes the pointers from the std::streambuf into the regions, works
// on the regions, and hands the pointers back.
template <class Device>
class Buf : public std::streambuf {
public:
    Buf(int fd, std::ios::openmode mode) : dev_{fd}, area_(mode) { push(); }
    ~Buf() override {
        try {
            pull();
            regionFlush(dev_, area_.put);
        } catch (...) {
        }
        ::close(dev_.fd);
    }
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;

protected:
    int_type underflow() override {
        pull();
        if (area_.get.size == 0 || !regionFill(dev_, area_.get)) return traits_type::eof();
        push();
        return traits_type::to_int_type(*gptr());
    }
    int_type overflow(int_type c) override {
        pull();
        if (area_.put.size == 0 || !regionFlush(dev_, area_.put)) return traits_type::eof();
        push();
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }
    int sync() override {
        pull();
        const bool ok = regionFlush(dev_, area_.put);
        push();
        return ok ? 0 : -1;
    }
    std::streamsize xsgetn(char* s, std::streamsize n) override {
        pull();
        const long got = regionRead(dev_, area_.get, s, n);
        push();
        return got;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        pull();
        const long put = regionWrite(dev_, area_.put, s, n);
        push();
        return put;
    }

private:
    void pull() {
        area_.get.g = gptr();
        area_.get.eg = egptr();
        area_.put.p = pptr();
    }
    void push() {
        setg(area_.get.base, area_.get.g, area_.get.eg);
        setp(area_.put.base, area_.put.base + area_.put.size);
        pbump(static_cast<int>(area_.put.p - area_.put.base));
    }

    Device dev_;
    Area area_;
};

}  // namespace bench::bound

#endif
