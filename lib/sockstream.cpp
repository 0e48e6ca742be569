#include "sockstream.h"

#include <cerrno>
#include <climits>
#include <exception>
#include <functional>
#include <utility>

#include "sockops.h"
#include "threadcancel.h"

// ---- errors ----

sockerr::sockerr(int e) : IDeviceError(sock_strerror(e), static_cast<unsigned long>(e), unrecoverable) {
    setSeverity(io() ? recoverable : unrecoverable);
}

const char* sockerr::name() const noexcept { return "sockerr"; }

int sockerr::io() const noexcept {
    const int e = serrno();
    return e >= 10035 && e <= 10037;
}

int sockerr::arg() const noexcept {
    const int e = serrno();
    return e >= 10038 && e <= 10049;
}

int sockerr::op() const noexcept {
    const int e = serrno();
    return e >= 10050 && e <= 10066;
}

int sockerr::conn() const noexcept {
    const int e = serrno();
    return e == 10054 || e == 10056 || e == 10057 || e == 10060 || e == 10061;
}

int sockerr::addr() const noexcept {
    const int e = serrno();
    return e == 10048 || e == 10049;
}

int sockerr::benign() const noexcept {
    const int e = serrno();
    return e == 10004 || e == 10035 || e == 38;
}

sockoob::sockoob() : IDeviceError("Out of band data detected on read", 10036, recoverable) {}

const char* sockoob::name() const noexcept { return "sockoob"; }

void sockerr_throw(int number, const char* file, const char* signature, unsigned long line) {
    sockerr err(number);
    err.addLocation(IExceptionLocation(file, signature, line));
    err.logExceptionData();
    throw err;
}

void exception_pass_on(IException& caughtCopy, const char* file, const char* signature,
                       unsigned long line) {
    caughtCopy.addLocation(IExceptionLocation(file, signature, line));
    caughtCopy.logExceptionData();
}

// ---- the default out-of-band handler ----

namespace {
// Constant-initialized, so it exists before any buffer is built, and it has
// nothing to release.
constinit default_oob_handler theDefaultHandler;
default_oob_handler& defaultHandler() { return theDefaultHandler; }
}  // namespace

void default_oob_handler::handle_oob(sockbuf&) { throw sockoob(); }

// ---- construction and destruction ----

namespace {

// Closes a socket this buffer is letting go of: 0, or the socket error
// number of the failed close. A cancellation pending meanwhile waits for the
// thread's next cancellation point, so the socket is released first.
int release_socket(int s) {
    const cancellation_disabled hold;
    return sock_close(s) == -1 ? sock_errno() : 0;
}

}  // namespace

sockbuf::sockbuf(const sockdesc& sd, int omode)
    : seqbuf(omode), sock(sd.sock), oh(&defaultHandler()) {
    try {
        nbio(false);
    } catch (...) {
        release_socket(sd.sock);  // handed over: nobody else will close it
        throw;
    }
}

sockbuf::sockbuf(int domain, type st, int proto, int omode)
    : seqbuf(omode), sock(0), oh(&defaultHandler()), messages(st != sock_stream) {
    // Not inherited by child programs, as sockets of this library never were.
    const int s = ::socket(domain, static_cast<int>(st) | SOCK_CLOEXEC, proto);
    if (s == -1) SOCKERR_THROW(sock_errno(), "sockbuf::sockbuf(int,type,int,int)");
    sock = s;
    try {
        nbio(false);
    } catch (...) {
        release_socket(s);  // the socket is ours: nobody else could close it
        throw;
    }
}

sockbuf::~sockbuf() noexcept(false) {
    // Written while this buffer's own device operations are still in place.
    std::exception_ptr failure;
    try {
        sync();
    } catch (...) {
        if (handling_cancellation()) {
            // The cancelled thread goes on unwinding; the socket goes with it.
            if (!do_not_close) release_socket(sock);
            throw;
        }
        failure = std::current_exception();
    }
    // The socket is released even when the flush failed.
    const int closeError = do_not_close ? 0 : release_socket(sock);
    if (std::uncaught_exceptions() > 0) return;
    if (failure) std::rethrow_exception(failure);
    if (closeError) SOCKERR_THROW(closeError, "sockbuf::~sockbuf()");
}

// ---- connection set-up ----

int sockbuf::is_open() const {
    sockaddr addr;
    socklen_t namelen = sizeof addr;
    return ::getpeername(sock, &addr, &namelen) == 0 ? 1 : 0;
}

void sockbuf::bind(sockAddr& sa) {
    const int len = sa.size();
    if (::bind(sock, sa.addr(), static_cast<socklen_t>(len)) == -1)
        SOCKERR_THROW(sock_errno(), "sockbuf::bind(sockAddr&)");
}

void sockbuf::connect(sockAddr& sa) {
    const int len = sa.size();
    if (::connect(sock, sa.addr(), static_cast<socklen_t>(len)) == -1)
        SOCKERR_THROW(sock_errno(), "sockbuf::connect(sockAddr&)");
}

void sockbuf::listen(int num) {
    if (::listen(sock, num) == -1) SOCKERR_THROW(sock_errno(), "sockbuf::listen(int)");
}

sockbuf::sockdesc sockbuf::accept(sockAddr& sa) {
    socklen_t len = static_cast<socklen_t>(sa.size());
    const int s = ::accept4(sock, sa.addr(), &len, SOCK_CLOEXEC);
    if (s == -1) SOCKERR_THROW(sock_errno(), "sockbuf::accept(sockAddr&)");
    return sockdesc(s);
}

sockbuf::sockdesc sockbuf::accept() {
    const int s = ::accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (s == -1) SOCKERR_THROW(sock_errno(), "sockbuf::accept()");
    return sockdesc(s);
}

int sockbuf::sendtimeout(int wp) {
    const int old = stmo;
    stmo = wp < 0 ? -1 : wp;
    return old;
}

int sockbuf::recvtimeout(int wp) {
    const int old = rtmo;
    rtmo = wp < 0 ? -1 : wp;
    return old;
}

int sockbuf::wait(int nread, int nwrite, int nexcept, long timeout, const char* signature,
                  unsigned long line) const {
    constexpr long mille = 1000;
    const int r = os2_select(sock, nread, nwrite, nexcept, timeout * mille);
    if (r == -1) sockerr_throw(sock_errno(), __FILE_NAME__, signature, line);
    return r;
}

int sockbuf::is_readready(long timeout) const {
    return wait(1, 0, 0, timeout, "sockbuf::is_readready(long) const", __LINE__);
}

int sockbuf::is_writeready(long timeout) const {
    return wait(0, 1, 0, timeout, "sockbuf::is_writeready(long) const", __LINE__);
}

int sockbuf::is_exceptionpending(long timeout) const {
    return wait(0, 0, 1, timeout, "sockbuf::is_exceptionpending(long) const", __LINE__);
}

void sockbuf::nbio(bool set) const {
    int arg = set;
    if (os2_ioctl(sock, FIONBIO, &arg, sizeof arg) == -1)
        SOCKERR_THROW(sock_errno(), "sockbuf::nbio(bool) const");
}

// ---- device operations and the out-of-band check ----

int sockbuf::atmark() const {
    int arg = 0;
    if (os2_ioctl(sock, SIOCATMARK, &arg, sizeof arg) == -1)
        SOCKERR_THROW(sock_errno(), "sockbuf::atmark() const");
    return arg;
}

int sockbuf::oob(int b) {
    const int old = doob;
    doob = b;
    return old;
}

void sockbuf::atoob() { oh->handle_oob(*this); }

// The handler's sockoob is logged with the receive's location; the original
// goes on unmarked.
void sockbuf::handle_mark(const char* signature, unsigned long line) {
    try {
        atoob();
    } catch (const sockoob& caught) {
        sockoob copy(caught);
        exception_pass_on(copy, __FILE_NAME__, signature, line);
        throw;
    }
}

// The mark is asked before every receive, checking on or off. A handler that
// returns must have moved past the mark, or it is called again. Inline: it
// is on the path of every receive.
inline void sockbuf::oobcheck(const char* signature, unsigned long line) {
    while (atmark() & doob) handle_mark(signature, line);
}

// A failure met once this read has taken bytes, or once its minimum is met,
// ends the read with what it took and is kept: the next read throws it. A
// read that has taken nothing and still needs bytes throws at once.
int sockbuf::readAtLeast(char* buf, int atleast, int maxr) {
    static const char* const sig = "sockbuf::readAtLeast(char*,int,int)";
    if (kept) [[unlikely]] {
        // Bytes first, then the failure: a read that needs none takes none.
        if (atleast <= 0 || maxr <= 0) return 0;
        throw_kept();
    }
    char* cbuf = buf;
    try {
        while (maxr > 0) {
            int rval;
            bool cut = false;
            if (atleast > 0) {
                if (rtmo != -1 && is_readready(rtmo) == 0) SOCKERR_THROW(10060, sig);
                oobcheck(sig, __LINE__);
                if (messages != 0 && keeps_boundaries()) {
                    rval = receive_datagram(cbuf, maxr, block_took || cbuf > buf, cut);
                    if (rval == no_room) break;
                } else {
                    rval = sock_read(sock, cbuf, static_cast<unsigned>(maxr));
                }
            } else {
                // The minimum is met: nothing at hand (the common case) ends
                // the read after one poll.
                if (is_readready(0) == 0 || !worth_receiving(maxr)) break;
                rval = sock_read(sock, cbuf, static_cast<unsigned>(maxr));
            }
            if (rval == -1) SOCKERR_THROW(sock_errno(), sig);
            if (rval == 0) break;  // the peer closed, or an empty datagram came
            cbuf += rval;
            atleast -= rval;
            maxr -= rval;
            // The rest of a cut datagram is gone: its bytes come first, and
            // the loss with the next read, as a failure kept like any other.
            if (cut) SOCKERR_THROW(10040, sig);
        }
    } catch (...) {
        // Nothing taken: atleast is still what the caller asked for. A
        // cancelled thread is no failure to keep: it goes on unwinding.
        if (handling_cancellation() || (cbuf == buf && atleast > 0)) throw;
        kept = std::current_exception();
    }
    return static_cast<int>(cbuf - buf);
}

// Datagram sockets read a block into the caller's memory, with the empty get
// region behind it for the rest of a datagram larger than the room; stream
// sockets read as every buffer does. Either way a failure that meets the read
// once it has delivered bytes is kept for the next read.
int sockbuf::xsgetn(char* s, int n) {
    if (!gptr()) return 0;
    char* buf = s;
    int remain = n;
    try {
        if (!keeps_boundaries()) {
            while (remain > 0 && getn_step(buf, remain)) {
            }
        } else {
            while (remain > 0 && showmanyc() > 0) getn_step(buf, remain);
            if (remain > 0) {
                block_took = buf > s;
                const int rlen = readAtLeast(buf, remain, remain);
                block_took = false;
                if (rlen > 0) buf += rlen;
            }
        }
    } catch (...) {
        block_took = false;
        if (handling_cancellation() || buf == s) throw;
        kept = std::current_exception();
    }
    return static_cast<int>(buf - s);
}

[[noreturn]] void sockbuf::throw_kept() { std::rethrow_exception(std::exchange(kept, nullptr)); }

// Asked of the system without throwing: a descriptor that cannot answer is
// no socket, and the receive that follows reports that as its own failure.
bool sockbuf::keeps_boundaries() {
    if (messages < 0) {
        int st = sock_stream;
        socklen_t n = sizeof st;
        if (::getsockopt(sock, SOL_SOCKET, SO_TYPE, &st, &n) == -1) return false;
        messages = st != sock_stream;
    }
    return messages != 0;
}

// One datagram while the minimum is still missing; -1 when the system call
// failed. With the get region empty and not the target, the part of a
// datagram beyond the room goes into the region, to be read next. A datagram
// that does not fit once the read has taken bytes is left queued (no_room:
// the read ends short), and so is an empty one: it ends the stream for the
// next read. Only the first of a read is cut, when it alone is larger than
// the room and the region together; `cut` then says so.
int sockbuf::receive_datagram(char* to, int room, bool tookSome, bool& cut) {
    const std::less<const char*> before;
    const bool spill =
        gptr() && showmanyc() == 0 && (!before(to, gend()) || !before(gbase(), to + room));
    const int region = spill ? static_cast<int>(gend() - gbase()) : 0;
    if (tookSome) {
        // Waits, as the receive would, until the next datagram is there.
        const ssize_t next = ::recv(sock, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        if (next == -1) return -1;
        if (next == 0 || next > static_cast<ssize_t>(room) + region) return no_room;
    }
    if (!spill) {
        // With MSG_TRUNC the result is the datagram's own length.
        const ssize_t n = ::recv(sock, to, static_cast<size_t>(room), MSG_TRUNC);
        cut = n > room;
        return cut ? room : static_cast<int>(n);
    }
    iovec parts[2] = {{to, static_cast<size_t>(room)}, {gbase(), static_cast<size_t>(region)}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    const ssize_t n = ::recvmsg(sock, &msg, 0);
    cut = n != -1 && (msg.msg_flags & MSG_TRUNC) != 0;
    if (n <= room) return static_cast<int>(n);
    setg(gbase(), gbase(), gbase() + (n - room));
    return room;
}

// After the minimum, with input at hand: whether one more receive is worth
// making. It is not when out-of-band data is at the mark with checking on
// (the next read meets the handler first), when the next datagram does not
// fit whole, or when it is empty: that one ends the stream for the next read.
bool sockbuf::worth_receiving(int room) {
    if (atmark() & doob) return false;
    if (!keeps_boundaries()) return true;
    const ssize_t next = ::recv(sock, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (next == -1) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        SOCKERR_THROW(sock_errno(), "sockbuf::readAtLeast(char*,int,int)");
    }
    return next > 0 && next <= room;
}

int sockbuf::writeAtLeast(const char* buf, int atleast, int maxw) {
    static const char* const sig = "sockbuf::writeAtLeast(const char*,int,int)";
    const char* cbuf = buf;
    while (maxw > 0) {
        if (atleast > 0) {
            if (stmo != -1 && is_writeready(stmo) == 0) SOCKERR_THROW(10060, sig);
        } else if (is_writeready(0) == 0) {
            break;
        }
        // A blocking stream send waits until all of maxw is queued. Without
        // a minimum to meet it must not wait at all, and with a time-out it
        // must not wait past it: such a send takes what fits now, and the
        // loop goes back to the readiness wait for the rest.
        const bool mayWait = atleast > 0 && stmo == -1;
        const int wval = static_cast<int>(::send(sock, cbuf, static_cast<size_t>(maxw),
                                                 MSG_NOSIGNAL | (mayWait ? 0 : MSG_DONTWAIT)));
        if (wval == -1) {
            const int e = sock_errno();
            if (!mayWait && e == 10035) {
                if (atleast <= 0) break;
                continue;
            }
            SOCKERR_THROW(e, sig);
        }
        cbuf += wval;
        atleast -= wval;
        maxw -= wval;
    }
    return static_cast<int>(cbuf - buf);
}

// ---- direct transfers ----

void sockbuf::recvready(const char* signature, unsigned long line) const {
    if (rtmo != -1 && is_readready(rtmo) == 0) sockerr_throw(10060, __FILE_NAME__, signature, line);
}

void sockbuf::sendready(const char* signature, unsigned long line) const {
    if (stmo != -1 && is_writeready(stmo) == 0) sockerr_throw(10060, __FILE_NAME__, signature, line);
}

int sockbuf::read(void* buf, int len) {
    static const char* const sig = "sockbuf::read(void*,int)";
    if (len == 0) return 0;
    if (len < 0) SOCKERR_THROW(10022, sig);  // the caller's buffer has no such size
    if (kept) throw_kept();
    recvready(sig, __LINE__);
    oobcheck(sig, __LINE__);
    int rval;
    do {
        rval = sock_read(sock, static_cast<char*>(buf), static_cast<unsigned>(len));
    } while (rval == -1 && sock_errno() == 10004);
    if (rval == -1) SOCKERR_THROW(sock_errno(), sig);
    return rval;
}

int sockbuf::recv(void* buf, int len, int msgf) {
    static const char* const sig = "sockbuf::recv(void*,int,int)";
    if (len == 0) return 0;
    if (len < 0) SOCKERR_THROW(10022, sig);  // the caller's buffer has no such size
    if (kept) throw_kept();
    recvready(sig, __LINE__);
    oobcheck(sig, __LINE__);
    const ssize_t rval = ::recv(sock, buf, static_cast<size_t>(len), msgf);
    if (rval == -1) SOCKERR_THROW(sock_errno(), sig);
    return static_cast<int>(rval);
}

int sockbuf::recvfrom(sockAddr& sa, void* buf, int len, int msgf) {
    static const char* const sig = "sockbuf::recvfrom(sockAddr&,void*,int,int)";
    if (len == 0) return 0;
    if (len < 0) SOCKERR_THROW(10022, sig);  // the caller's buffer has no such size
    if (kept) throw_kept();
    recvready(sig, __LINE__);
    oobcheck(sig, __LINE__);
    socklen_t n = static_cast<socklen_t>(sa.size());
    const ssize_t rval = ::recvfrom(sock, buf, static_cast<size_t>(len), msgf, sa.addr(), &n);
    if (rval == -1) SOCKERR_THROW(sock_errno(), sig);
    return static_cast<int>(rval);
}

int sockbuf::recvmsg(msghdr* msg, int msgf) {
    static const char* const sig = "sockbuf::recvmsg(msghdr*,int)";
    if (kept) throw_kept();
    recvready(sig, __LINE__);
    oobcheck(sig, __LINE__);
    const ssize_t rval = ::recvmsg(sock, msg, msgf);
    if (rval == -1) SOCKERR_THROW(sock_errno(), sig);
    return static_cast<int>(rval);
}

namespace {
// The loop of the sending operations: an interrupted call sent nothing and is
// made again; any other failure throws what was sent so far.
template <class Send>
int sendAll(const void* buf, int len, Send sendOnce) {
    int total = 0;
    const char* p = static_cast<const char*>(buf);
    while (len - total > 0) {
        const ssize_t r = sendOnce(p, static_cast<size_t>(len - total));
        if (r == -1) {
            if (sock_errno() == 10004) continue;
            throw total;
        }
        total += static_cast<int>(r);
        p += r;
    }
    return total;
}
}  // namespace

int sockbuf::write(const void* buf, int len) {
    if (len == 0) return 0;
    sendready("sockbuf::write(const void*,int)", __LINE__);
    return sendAll(buf, len, [this](const char* p, size_t n) {
        return static_cast<ssize_t>(sock_write(sock, p, static_cast<unsigned>(n)));
    });
}

int sockbuf::send(const void* buf, int len, int msgf) {
    if (len == 0) return 0;
    sendready("sockbuf::send(const void*,int,int)", __LINE__);
    return sendAll(buf, len, [this, msgf](const char* p, size_t n) {
        return ::send(sock, p, n, msgf | MSG_NOSIGNAL);
    });
}

int sockbuf::sendto(sockAddr& sa, const void* buf, int len, int msgf) {
    if (len == 0) return 0;
    sendready("sockbuf::sendto(sockAddr&,const void*,int,int)", __LINE__);
    return sendAll(buf, len, [this, &sa, msgf](const char* p, size_t n) {
        return ::sendto(sock, p, n, msgf | MSG_NOSIGNAL, sa.addr(),
                        static_cast<socklen_t>(sa.size()));
    });
}

int sockbuf::sendmsg(msghdr* msg, int msgf) {
    sendready("sockbuf::sendmsg(msghdr*,int)", __LINE__);
    const ssize_t r = ::sendmsg(sock, msg, msgf | MSG_NOSIGNAL);
    if (r == -1) throw 0;
    return static_cast<int>(r);
}

// ---- options and control ----

int sockbuf::getopt(int op, void* buf, int len, int lvl) const {
    socklen_t n = static_cast<socklen_t>(len);
    if (::getsockopt(sock, lvl, op, buf, &n) == -1)
        SOCKERR_THROW(sock_errno(), "sockbuf::getopt(int,void*,int,int) const");
    return static_cast<int>(n);
}

void sockbuf::setopt(int op, void* buf, int len, int lvl) const {
    if (::setsockopt(sock, lvl, op, buf, static_cast<socklen_t>(len)) == -1)
        SOCKERR_THROW(sock_errno(), "sockbuf::setopt(int,void*,int,int) const");
}

int sockbuf::optvalue(option op) const {
    int value = 0;
    getopt(op, &value, sizeof value, sol_socket);
    return value;
}

// The old value is read before the new one is written, and returned raw.
int sockbuf::setoptvalue(option op, int value) const {
    const int old = optvalue(op);
    setopt(op, &value, sizeof value, sol_socket);
    return old;
}

sockbuf::type sockbuf::gettype() const { return static_cast<type>(optvalue(so_type)); }
int sockbuf::clearerror() const { return optvalue(so_error); }
int sockbuf::debug() const { return optvalue(so_debug); }
int sockbuf::debug(bool set) const { return setoptvalue(so_debug, set); }
int sockbuf::reuseaddr() const { return optvalue(so_reuseaddr); }
int sockbuf::reuseaddr(bool set) const { return setoptvalue(so_reuseaddr, set); }
int sockbuf::keepalive() const { return optvalue(so_keepalive); }
int sockbuf::keepalive(bool set) const { return setoptvalue(so_keepalive, set); }
int sockbuf::dontroute() const { return optvalue(so_dontroute); }
int sockbuf::dontroute(bool set) const { return setoptvalue(so_dontroute, set); }
int sockbuf::broadcast() const { return optvalue(so_broadcast); }
int sockbuf::broadcast(bool set) const { return setoptvalue(so_broadcast, set); }
int sockbuf::oobinline() const { return optvalue(so_oobinline); }
int sockbuf::oobinline(bool set) const { return setoptvalue(so_oobinline, set); }
int sockbuf::sendbufsz() const { return optvalue(so_sndbuf); }
int sockbuf::sendbufsz(int sz) const { return setoptvalue(so_sndbuf, sz); }
int sockbuf::recvbufsz() const { return optvalue(so_rcvbuf); }
int sockbuf::recvbufsz(int sz) const { return setoptvalue(so_rcvbuf, sz); }

sockbuf::socklinger sockbuf::linger() const {
    socklinger value(0, 0);
    getopt(so_linger, &value, sizeof value, sol_socket);
    return value;
}

sockbuf::socklinger sockbuf::linger(socklinger opt) const {
    const socklinger old = linger();
    setopt(so_linger, &opt, sizeof opt, sol_socket);
    return old;
}

int sockbuf::pgrp() const {
    int arg = 0;
    if (os2_ioctl(sock, SIOCGPGRP, &arg, sizeof arg) == -1)
        SOCKERR_THROW(sock_errno(), "sockbuf::pgrp() const");
    return arg;
}

int sockbuf::pgrp(int new_pgrp) const {
    const int old = pgrp();
    int arg = new_pgrp;
    if (os2_ioctl(sock, SIOCSPGRP, &arg, sizeof arg) == -1)
        SOCKERR_THROW(sock_errno(), "sockbuf::pgrp(int) const");
    return old;
}

int sockbuf::nread() const {
    int arg = 0;
    if (os2_ioctl(sock, FIONREAD, &arg, sizeof arg) == -1)
        SOCKERR_THROW(sock_errno(), "sockbuf::nread() const");
    return arg;
}

void sockbuf::async(bool set) const {
    int arg = set;
    if (os2_ioctl(sock, FIOASYNC, &arg, sizeof arg) == -1)
        SOCKERR_THROW(sock_errno(), "sockbuf::async(bool) const");
}

int sockbuf::howmanyc() {
    const int buffered = showmanyc();
    return buffered + nread();
}

void sockbuf::shutdown(shuthow sh) {
    switch (sh) {
        case shut_read: setg(nullptr, nullptr, nullptr); break;
        case shut_write: setp(nullptr, nullptr); break;
        case shut_readwrite:
            shutdown(shut_read);
            shutdown(shut_write);
            break;
    }
    if (::shutdown(sock, sh) == -1) SOCKERR_THROW(sock_errno(), "sockbuf::shutdown(shuthow)");
}

int sockbuf::removesocketfromlist() {
    const int r = ::removesocketfromlist(sock);
    if (r == 0) SOCKERR_THROW(sock_errno(), "sockbuf::removesocketfromlist()");
    do_not_close = 1;
    return r;
}

void sockbuf::addsockettolist() {
    ::addsockettolist(sock);
    do_not_close = 0;
}

// ---- manipulators ----

std::ostream& crlf(std::ostream& o) {
    o.write("\r\n", 2);
    return o.flush();
}

std::ostream& lfcr(std::ostream& o) {
    o.write("\n\r", 2);
    return o.flush();
}
