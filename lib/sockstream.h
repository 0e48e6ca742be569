// Socket buffers, socket errors and the socket stream templates.
//
// sockbuf is a seqbuf over one socket and the device of its own buffer. It
// owns its socket and closes it in its destructor after writing out pending
// output, unless removesocketfromlist() handed it over. Every failed socket
// call throws sockerr carrying 10000 + the BSD error number, after recording
// the throw site and logging it; the send operations write/send/sendto/
// sendmsg throw a plain int instead: the number of bytes already sent.
// Time-outs are whole seconds, -1 meaning none; a receive or send whose
// readiness wait runs out throws sockerr 10060.
//
// No byte taken from the socket is dropped. A failure (a failed receive, poll
// or mark query, a time-out, out-of-band data at the mark with checking on,
// a cut datagram) that meets a read which has delivered bytes in this call,
// or has its minimum, ends that read short with those bytes. The failure is
// kept as it was thrown and logged, and the next read that needs bytes (a
// refill, a block read, a direct receive) throws it; a read that needs none,
// such as mayberead, takes nothing meanwhile. A read that has delivered
// nothing throws at once. A cancelled thread is not a failure: its unwinding
// passes through every read untouched.
//
// Datagrams arrive whole wherever the room allows. A block read receives
// into the caller's room with the empty get region behind it, so that the
// rest of a datagram larger than the room left is buffered, read next. A
// datagram that does not fit the room left and the region waits queued once
// the read has delivered bytes (the read ends short, without error); only a
// read's first datagram is cut, when it alone is larger than the caller's
// room and the region. A refill of the region cuts only a datagram larger
// than the region, and once a read has its minimum a further datagram is
// taken only when it fits the room left whole. A cut is never silent: the
// read that cut ends with the bytes it took, and the next read that needs
// bytes throws sockerr 10040 (" Message too long "), kept as above.
// An empty datagram ends the stream at its place: no read that has bytes
// already takes it, nor does mayberead; the next read finds it and reports
// the end of the stream, and the read after that goes on with the datagram
// behind it.
//
// Streams: DERIOS adds a typed buffer pointer to a stream level, DERBUFMIXIN
// joins a level with istream/ostream/iostream. These streams never own their
// buffer: attach one with init() and keep it alive. On an attached stream a
// device failure propagates to the caller as its exception.
#ifndef SEQIO_SOCKSTREAM_H
#define SEQIO_SOCKSTREAM_H

#include <cstddef>
#include <exception>
#include <iostream>
#include <type_traits>

#include "iexception.h"
#include "sequen.h"
#include "sockplat.h"

// ---- errors ----

// The text of a socket error number, from a fixed table.
const char* sock_strerror(int nerrno);

class sockerr : public IDeviceError {
public:
    explicit sockerr(int e);
    sockerr(const sockerr&) = default;
    ~sockerr() override = default;

    const char* name() const noexcept override;
    int serrno() const noexcept { return static_cast<int>(errorId()); }
    const char* errstr() const noexcept { return text(0); }

    int io() const noexcept;      // would block or in progress: 10035..10037
    int arg() const noexcept;     // 10038..10049
    int op() const noexcept;      // 10050..10066
    int conn() const noexcept;    // 10054, 10056, 10057, 10060, 10061
    int addr() const noexcept;    // 10048, 10049
    int benign() const noexcept;  // 10004, 10035, 38
};

// Out-of-band data at the mark, from the default handler.
class sockoob : public IDeviceError {
public:
    sockoob();
    sockoob(const sockoob&) = default;
    ~sockoob() override = default;
    const char* name() const noexcept override;
};

// The throw convention: record file, signature text and line; log; throw.
[[noreturn]] void sockerr_throw(int number, const char* file, const char* signature,
                                unsigned long line);
// A handler's half of it: add its site to the caught copy and log that copy;
// the caller then rethrows the exception it caught.
void exception_pass_on(IException& caughtCopy, const char* file, const char* signature,
                       unsigned long line);

#define SOCKERR_THROW(number, signature) \
    ::sockerr_throw((number), __FILE_NAME__, (signature), __LINE__)
#define EXCEPTION_PASS_ON(copy, signature) \
    ::exception_pass_on((copy), __FILE_NAME__, (signature), __LINE__)

// ---- addresses ----

class sockAddr {
public:
    virtual ~sockAddr() = default;
    virtual operator void*() const = 0;
    virtual int size() const = 0;
    virtual int family() const = 0;
    virtual sockaddr* addr() const = 0;
};

// ---- the socket buffer ----

class sockbuf : public seqbuf {
public:
    // A socket number handed from accept() to the buffer that will own it.
    class sockdesc {
    public:
        int sock;
        sockdesc(int d) : sock(d) {}
    };

    struct socklinger {
        int l_onoff;
        int l_linger;
        socklinger(int a, int b) : l_onoff(a), l_linger(b) {}
    };

    class oobhandler {
    public:
        oobhandler() = default;
        virtual void handle_oob(sockbuf& sb) = 0;
    };

    enum type {
        sock_stream = SOCK_STREAM,
        sock_dgram = SOCK_DGRAM,
        sock_raw = SOCK_RAW,
        sock_rdm = SOCK_RDM,
        sock_seqpacket = SOCK_SEQPACKET
    };
    enum option {
        so_debug = SO_DEBUG,
        so_reuseaddr = SO_REUSEADDR,
        so_keepalive = SO_KEEPALIVE,
        so_dontroute = SO_DONTROUTE,
        so_broadcast = SO_BROADCAST,
        so_linger = SO_LINGER,
        so_oobinline = SO_OOBINLINE,
        so_sndbuf = SO_SNDBUF,
        so_rcvbuf = SO_RCVBUF,
        so_error = SO_ERROR,
        so_type = SO_TYPE
    };
    enum level { sol_socket = SOL_SOCKET };
    enum msgflag {
        msg_oob = MSG_OOB,
        msg_peek = MSG_PEEK,
        msg_dontroute = MSG_DONTROUTE,
        msg_maxiovlen = 16
    };
    enum shuthow { shut_read = SHUT_RD, shut_write = SHUT_WR, shut_readwrite = SHUT_RDWR };
    enum { somaxconn = 5 };
    enum { eof = -1 };

    // Takes over the socket in sd and puts it into blocking mode.
    sockbuf(const sockdesc& sd, int omode);
    // Creates a socket; throws sockerr when it cannot, leaving nothing behind.
    sockbuf(int domain, type st, int proto, int omode);
    // Writes out pending output, then closes the socket (unless handed over).
    // Throws sockerr when either fails, but never while another exception is
    // unwinding; the socket is closed in every case. A pending cancellation of
    // the thread acts in the write (a cancellation point), never in the
    // close: with nothing to write, the thread meets it at its next
    // cancellation point after the socket is closed.
    ~sockbuf() noexcept(false) override;

    sockbuf(const sockbuf&) = delete;
    sockbuf& operator=(const sockbuf&) = delete;

    virtual int is_open() const;
    virtual void bind(sockAddr& sa);
    virtual void connect(sockAddr& sa);
    virtual sockdesc accept();
    virtual sockdesc accept(sockAddr& sa);
    void listen(int num = somaxconn);

    // Set a time-out in whole seconds (negative: none); return the old one.
    int sendtimeout(int wp = -1);
    int recvtimeout(int wp = -1);

    // Readiness waits: 1 when ready, 0 when `timeout` seconds ran out.
    int is_readready(long timeout) const;
    int is_writeready(long timeout) const;
    int is_exceptionpending(long timeout) const;
    void nbio(bool set) const;

    // Out-of-band check, run before every receive: with checking on (oob(1))
    // and the read position at the mark, the handler runs; the default one
    // throws sockoob.
    int atmark() const;
    int oob(int b);
    void attach_oob_handler(oobhandler* oobh) { oh = oobh; }

    // Direct transfers, past the buffer's areas.
    int read(void* buf, int len);
    int recv(void* buf, int len, int msgf = 0);
    int recvfrom(sockAddr& sa, void* buf, int len, int msgf = 0);
    int recvmsg(msghdr* msg, int msgf = 0);
    int write(const void* buf, int len);
    int send(const void* buf, int len, int msgf = 0);
    int sendto(sockAddr& sa, const void* buf, int len, int msgf = 0);
    int sendmsg(msghdr* msg, int msgf = 0);

    // Options at level sol_socket. Setters return the full old value.
    int getopt(int op, void* buf, int len, int lvl = sol_socket) const;
    void setopt(int op, void* buf, int len, int lvl = sol_socket) const;
    type gettype() const;
    int clearerror() const;
    int debug() const;
    int debug(bool set) const;
    int reuseaddr() const;
    int reuseaddr(bool set) const;
    int keepalive() const;
    int keepalive(bool set) const;
    int dontroute() const;
    int dontroute(bool set) const;
    int broadcast() const;
    int broadcast(bool set) const;
    int oobinline() const;
    int oobinline(bool set) const;
    int sendbufsz() const;
    int sendbufsz(int sz) const;
    int recvbufsz() const;
    int recvbufsz(int sz) const;
    socklinger linger() const;
    socklinger linger(socklinger opt) const;
    socklinger linger(int onoff, int tm) const { return linger(socklinger(onoff, tm)); }

    int pgrp() const;
    int pgrp(int new_pgrp) const;
    int nread() const;
    void async(bool set) const;
    // Bytes readable without blocking: buffered plus held by the system.
    int howmanyc();
    // Detaches the named areas for good (their contents are dropped), then
    // shuts the socket's directions down.
    void shutdown(shuthow sh);
    int removesocketfromlist();
    void addsockettolist();

    // A block read: what is buffered, then the device. Ends short, with what
    // it delivered, where the next datagram does not fit or is empty, or
    // where a failure meets it; the failure is kept for the next read.
    int xsgetn(char* s, int n) override;

protected:
    int readAtLeast(char* buf, int atleast, int maxr) override;
    int writeAtLeast(const char* buf, int atleast, int maxw) override;

    int sock;
    oobhandler* oh;
    int stmo = -1;
    int rtmo = -1;
    int doob = 0;
    int do_not_close = 0;

private:
    // Whether the socket keeps message boundaries (datagrams): -1 until it is
    // first needed, for a socket handed over by number.
    int messages = -1;
    // A failure met by a read that had already delivered bytes: created and
    // logged when it happened, thrown as it was by the next read that needs
    // bytes (device read or direct receive).
    std::exception_ptr kept;
    // Set by xsgetn around its device read when it has delivered bytes from
    // the get region already: a datagram that does not fit then waits.
    bool block_took = false;
    // receive_datagram: the next datagram does not fit the room left, or is
    // empty.
    static constexpr int no_room = -2;

    void atoob();
    void oobcheck(const char* signature, unsigned long line);
    void handle_mark(const char* signature, unsigned long line);
    bool keeps_boundaries();
    int receive_datagram(char* to, int room, bool tookSome, bool& cut);
    bool worth_receiving(int room);
    [[noreturn]] void throw_kept();
    void sendready(const char* signature, unsigned long line) const;
    void recvready(const char* signature, unsigned long line) const;
    int wait(int nread, int nwrite, int nexcept, long timeout, const char* signature,
             unsigned long line) const;
    int optvalue(option op) const;
    int setoptvalue(option op, int value) const;
};

class default_oob_handler : public sockbuf::oobhandler {
private:
    void handle_oob(sockbuf& sb) override;
};

// Line-end manipulators: write the two bytes, then flush.
std::ostream& crlf(std::ostream& o);
std::ostream& lfcr(std::ostream& o);

// ---- stream templates ----

template <class BUF, class BASE>
class DERIOS : public virtual BASE {
public:
    DERIOS(const DERIOS&) = delete;
    DERIOS& operator=(const DERIOS&) = delete;
    ~DERIOS() override {}

    // Attaches buf at this level and every level beneath; clears the state.
    void init(BUF* buf) {
        skbp = buf;
        if constexpr (std::is_same_v<BASE, std::ios>) {
            std::ios::init(buf ? buf->face() : nullptr);
            classic_attached(*this);
        } else {
            BASE::init(buf);
        }
    }
    BUF* rdbuf() { return skbp; }
    BUF* operator->() { return rdbuf(); }

protected:
    DERIOS() = default;

private:
    BUF* skbp = nullptr;
};

template <class BUF, class LEVEL, class STREAM>
class DERBUFMIXIN : public STREAM, public virtual LEVEL {
public:
    DERBUFMIXIN(const DERBUFMIXIN&) = delete;
    DERBUFMIXIN& operator=(const DERBUFMIXIN&) = delete;
    ~DERBUFMIXIN() override {}

    using LEVEL::init;
    using LEVEL::rdbuf;
    using LEVEL::operator->;

    // The classic getline: a long line is cut without failing.
    std::istream& getline(char* s, int n, char delim = '\n') {
        if (BUF* b = rdbuf()) return classic_getline(*this, *b, s, n, delim);
        return classic_getline(*this, s, n, delim);
    }
    // The classic write: a short write sets failbit and eofbit.
    std::ostream& write(const char* s, std::streamsize n) { return classic_write(*this, s, n); }

protected:
    // Attaches nothing: init() does. Only libstdc++ gives the standard
    // streams a default constructor; a null buffer is what it attaches.
    DERBUFMIXIN() : STREAM(nullptr) {}
    explicit DERBUFMIXIN(std::nullptr_t) : STREAM(nullptr) {}
};

typedef DERIOS<sockbuf, std::ios> sockstream;
typedef DERBUFMIXIN<sockbuf, sockstream, std::istream> isockstream;
typedef DERBUFMIXIN<sockbuf, sockstream, std::ostream> osockstream;
typedef DERBUFMIXIN<sockbuf, sockstream, std::iostream> iosockstream;

#endif
