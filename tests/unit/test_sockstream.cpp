// sockbuf over real sockets: Unix socket pairs where the kernel's behaviour is
// deterministic, TCP on 127.0.0.1 where only TCP has it (urgent data, a shut
// read side the peer may still send to, refused connections).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "doscalls.h"
#include "handdev.h"
#include "hredir.h"
#include "sockstream.h"
#include "socktest.h"
#include "upipe.h"

namespace {

using namespace std::chrono_literals;

// ---- fixtures ----

// A descriptor owned by the test until handed to a buffer.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

struct SocketPair {
    Fd mine, peer;
    explicit SocketPair(int type = SOCK_STREAM) {
        int sv[2];
        if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
        mine = Fd(sv[0]);
        peer = Fd(sv[1]);
    }
    sockbuf::sockdesc take() { return sockbuf::sockdesc(mine.release()); }
};

class InetAddr : public sockAddr {
public:
    InetAddr() {
        std::memset(&sin_, 0, sizeof sin_);
        sin_.sin_family = AF_INET;
        sin_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    explicit InetAddr(const sockaddr_in& a) : sin_(a) {}
    static InetAddr of(int fd) {
        InetAddr a;
        socklen_t n = sizeof a.sin_;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a.sin_), &n);
        return a;
    }
    operator void*() const override { return &sin_; }
    int size() const override { return sizeof sin_; }
    int family() const override { return sin_.sin_family; }
    sockaddr* addr() const override { return reinterpret_cast<sockaddr*>(&sin_); }
    int port() const { return ntohs(sin_.sin_port); }

private:
    mutable sockaddr_in sin_;
};

// A connected TCP pair on loopback, both ends plain descriptors.
struct TcpPair {
    Fd listener, client, server;
    TcpPair() {
        listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        InetAddr any;
        if (::bind(listener.get(), any.addr(), any.size()) != 0 || ::listen(listener.get(), 4) != 0)
            throw std::runtime_error("listen");
        InetAddr at = InetAddr::of(listener.get());
        client = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(client.get(), at.addr(), at.size()) != 0) throw std::runtime_error("connect");
        server = Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    sockbuf::sockdesc take() { return sockbuf::sockdesc(server.release()); }
};

// Reaches the protected device operations and members.
class TestBuf : public sockbuf {
public:
    using sockbuf::sockbuf;
    using sockbuf::readAtLeast;
    using sockbuf::writeAtLeast;
    using seqdev::readAll;
    using seqdev::readSome;
    using seqdev::readTry;
    using seqdev::writeAll;
    using streambuf::gptr;
    using streambuf::pptr;
    int fd() const { return sock; }
    int recvTimeoutValue() const { return rtmo; }
    int sendTimeoutValue() const { return stmo; }
};

class TestStream : public iosockstream {
public:
    explicit TestStream(sockbuf* b) { init(b); }
};

// A datagram buffer of open mode `mode` and a plain socket that sends to it:
// over UDP on 127.0.0.1, or a Unix datagram socket pair.
struct DgramPeer {
    std::unique_ptr<TestBuf> buf;
    Fd sender;
    DgramPeer(bool udp, int mode) {
        if (!udp) {
            SocketPair p(SOCK_DGRAM);
            buf = std::make_unique<TestBuf>(p.take(), mode);
            sender = std::move(p.peer);
            return;
        }
        buf = std::make_unique<TestBuf>(AF_INET, sockbuf::sock_dgram, 0, mode);
        InetAddr any;
        buf->bind(any);
        const InetAddr at = InetAddr::of(buf->fd());
        sender = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (::connect(sender.get(), at.addr(), at.size()) != 0) throw std::runtime_error("connect");
    }
};

// Records every logged exception.
class LogCapture {
public:
    struct Entry {
        std::string name;
        unsigned long id;
        std::vector<std::string> where;
    };
    LogCapture() { IException::setLogSink(&record, this); }
    ~LogCapture() { IException::setLogSink(nullptr, nullptr); }
    std::vector<Entry> entries;

private:
    static void record(const IException& e, void* self) {
        Entry entry{e.name(), e.errorId(), {}};
        for (unsigned long i = 0; i < e.locationCount(); ++i)
            entry.where.emplace_back(e.locationAtIndex(i)->functionName());
        static_cast<LogCapture*>(self)->entries.push_back(entry);
    }
};

// The whole throw convention in one check: the number, exactly one location
// with the operation's signature, logged once before it reached us.
void expectSockerr(const std::function<void()>& op, int number, const std::string& where) {
    LogCapture log;
    try {
        op();
        ADD_FAILURE() << "no sockerr, expected " << number << " from " << where;
        return;
    } catch (const sockerr& e) {
        EXPECT_EQ(e.serrno(), number) << where;
        ASSERT_EQ(e.locationCount(), 1u) << where;
        EXPECT_EQ(e.locationAtIndex(0)->functionName(), where);
    }
    ASSERT_EQ(log.entries.size(), 1u) << where;
    EXPECT_EQ(log.entries[0].name, "sockerr");
    EXPECT_EQ(log.entries[0].id, static_cast<unsigned long>(number));
    EXPECT_EQ(log.entries[0].where, std::vector<std::string>{where});
}

// Receives n bytes from a plain descriptor, giving up after a bound.
std::string recvFrom(int fd, size_t n) {
    std::string got;
    char buf[4096];
    while (got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) break;
        const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

// Whatever the peer already has, without waiting.
std::string recvNow(int fd) {
    char buf[4096];
    const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return r > 0 ? std::string(buf, static_cast<size_t>(r)) : std::string();
}

void sendAll(int fd, const std::string& s) {
    ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Sends datagrams of the sizes given, the i-th filled with 'a' + i, and
// returns their bytes one after another. The send buffer takes them all.
std::string queueDatagrams(int fd, const std::vector<int>& sizes) {
    int big = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    std::string sent;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string d(static_cast<size_t>(sizes[i]), static_cast<char>('a' + i));
        sendAll(fd, d);
        sent += d;
    }
    return sent;
}

// Fills the send side until the system takes nothing more: the socket is
// then not writable until the peer reads.
size_t fillSendSide(int fd) {
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    char chunk[1024] = {};
    size_t total = 0;
    for (ssize_t r; (r = ::send(fd, chunk, sizeof chunk, MSG_DONTWAIT | MSG_NOSIGNAL)) > 0;)
        total += static_cast<size_t>(r);
    return total;
}

// Fills a pipe until a write would wait; the write end stays blocking.
void fillPipe(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    char chunk[4096] = {};
    while (::write(fd, chunk, sizeof chunk) > 0) {
    }
    ::fcntl(fd, F_SETFL, flags);
}

int openDescriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The count a send operation threw, -1 when it threw nothing.
int thrownCount(const std::function<void()>& send) {
    try {
        send();
    } catch (int sent) {
        return sent;
    }
    return -1;
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The error number a device error thrown by f carries (sockerr or sockoob),
// 0 when it throws none.
unsigned long deviceErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const IDeviceError& e) {
        return e.errorId();
    }
    return 0;
}

// Closes a TCP end with a reset instead of an orderly close.
void resetAndClose(Fd& end) {
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(end.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    end.reset();
}

// A kept failure is thrown as it was when a read met it: its number and the
// one location of that read. It was logged then, once, and is not again.
void expectKept(const std::function<void()>& op, int number, const LogCapture& log) {
    const std::string where = "sockbuf::readAtLeast(char*,int,int)";
    ASSERT_EQ(log.entries.size(), 1u) << "logged when it was met";
    EXPECT_EQ(log.entries[0].id, static_cast<unsigned long>(number));
    EXPECT_EQ(log.entries[0].where, std::vector<std::string>{where});
    try {
        op();
        ADD_FAILURE() << "no sockerr, expected " << number;
    } catch (const sockerr& e) {
        EXPECT_EQ(e.serrno(), number);
        ASSERT_EQ(e.locationCount(), 1u);
        EXPECT_EQ(e.locationAtIndex(0)->functionName(), where);
    }
    EXPECT_EQ(log.entries.size(), 1u) << "not logged again";
}

// ---- construction, connection set-up, waits ----

TEST(SockbufCore, ConstructorTakesTheSocketIntoBlockingMode) {
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int fd = s.get();
    TestBuf b(sockbuf::sockdesc(s.release()), 3);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    b.nbio(true);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

TEST(SockbufCore, FailingConstructorsLeaveNoDescriptorBehind) {
    const int before = openDescriptors();
    expectSockerr([] { TestBuf b(12345, sockbuf::sock_stream, 0, 3); }, 10047,
                  "sockbuf::sockbuf(int,type,int,int)");
    expectSockerr([] { TestBuf b(sockbuf::sockdesc(-1), 3); }, 10009, "sockbuf::nbio(bool) const");
    // Created, set blocking and closed without any I/O.
    { TestBuf b(AF_INET, sockbuf::sock_stream, 0, 3); }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(SockbufCore, TimeoutSettersReturnTheOldValueAndStoreNegativeAsNone) {
    TestBuf b(AF_UNIX, sockbuf::sock_stream, 0, 3);
    EXPECT_EQ(b.recvtimeout(7), -1);
    EXPECT_EQ(b.recvtimeout(-5), 7);
    EXPECT_EQ(b.recvTimeoutValue(), -1);
    EXPECT_EQ(b.recvtimeout(0), -1);
    EXPECT_EQ(b.recvTimeoutValue(), 0);
    EXPECT_EQ(b.sendtimeout(3), -1);
    EXPECT_EQ(b.sendtimeout(-2), 3);
    EXPECT_EQ(b.sendTimeoutValue(), -1);
}

TEST(SockbufCore, IsOpenOnlyWhenConnected) {
    TestBuf fresh(AF_INET, sockbuf::sock_stream, 0, 3);
    EXPECT_EQ(fresh.is_open(), 0);
    InetAddr any;
    fresh.bind(any);
    fresh.listen(1);
    EXPECT_EQ(fresh.is_open(), 0);
    SocketPair p;
    TestBuf connected(p.take(), 3);
    EXPECT_EQ(connected.is_open(), 1);
}

TEST(SockbufCore, AcceptHandsOverTheConnectionAndThePeerAddress) {
    TestBuf listening(AF_INET, sockbuf::sock_stream, 0, 3);
    InetAddr any;
    listening.bind(any);
    listening.listen(2);
    const InetAddr at = InetAddr::of(listening.fd());

    Fd first(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(first.get(), at.addr(), at.size()), 0);
    InetAddr peer;
    TestBuf conn(listening.accept(peer), 3);
    EXPECT_EQ(peer.port(), InetAddr::of(first.get()).port());
    EXPECT_EQ(conn.is_open(), 1);
    sendAll(first.get(), "hi");
    char buf[2];
    EXPECT_EQ(conn.readAll(buf, 2), 2);

    Fd second(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(second.get(), at.addr(), at.size()), 0);
    TestBuf conn2(listening.accept(), 3);
    EXPECT_EQ(conn2.is_open(), 1);
}

TEST(SockbufCore, ConnectionSetUpFailuresCarryBsdNumbers) {
    // A port nobody listens on: bound once, then released.
    Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    InetAddr any;
    ASSERT_EQ(::bind(probe.get(), any.addr(), any.size()), 0);
    InetAddr closedPort = InetAddr::of(probe.get());
    probe.reset();
    TestBuf b(AF_INET, sockbuf::sock_stream, 0, 3);
    expectSockerr([&] { b.connect(closedPort); }, 10061, "sockbuf::connect(sockAddr&)");

    TcpPair t;
    InetAddr taken = InetAddr::of(t.listener.get());
    TestBuf other(AF_INET, sockbuf::sock_stream, 0, 3);
    expectSockerr([&] { other.bind(taken); }, 10048, "sockbuf::bind(sockAddr&)");
}

TEST(SockbufCore, ReadinessWaits) {
    SocketPair p;
    TestBuf b(p.take(), 3);
    EXPECT_EQ(b.is_readready(0), 0);
    EXPECT_EQ(b.is_writeready(0), 1);
    EXPECT_EQ(b.is_exceptionpending(0), 0);
    sendAll(p.peer.get(), "x");
    EXPECT_EQ(b.is_readready(0), 1);
}

// The platform's select over an array: the first nread sockets are tested
// for reading, the next nwrite for writing, the next nexcept for out-of-band
// data, and every entry not ready is set to -1.
TEST(SocketPlatform, SelectOnAnArrayMarksTheSocketsNotReady) {
    SocketPair quiet, talking, gone;
    sendAll(talking.peer.get(), "x");
    gone.peer.reset();
    const int q = quiet.mine.get(), t = talking.mine.get(), g = gone.mine.get();
    // The end counts as readable; a hang-up alone is no exceptional condition.
    int socks[] = {q, t, g, q, g};
    EXPECT_EQ(os2_select(socks, 3, 1, 1, 0), 3);
    EXPECT_EQ(std::vector<int>(socks, socks + 5), (std::vector<int>{-1, t, g, q, -1}));
    // The hang-up sits the time out while the other socket is waited on.
    int none[] = {q, g};
    EXPECT_EQ(os2_select(none, 1, 0, 1, 50), 0);
    EXPECT_EQ(none[0], -1);
    EXPECT_EQ(none[1], -1);
    EXPECT_EQ(os2_select(nullptr, 0, 0, 0, 0), 0);
    // A number that is no open descriptor fails the wait; the array stays.
    int closed = ::dup(q);
    ::close(closed);
    int bad[] = {t, closed};
    EXPECT_EQ(os2_select(bad, 2, 0, 0, 0), -1);
    EXPECT_EQ(sock_errno(), 10009);
    EXPECT_EQ(bad[0], t);
}

// Every failure of a socket call names its operation. A pipe is no socket:
// the socket calls fail on it with ENOTSOCK, the socket ioctls with ENOTTY,
// and the send operations throw the count sent instead.
TEST(SockbufCore, FailuresNameTheirOperation) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Fd writeEnd(fds[1]);
    TestBuf b(sockbuf::sockdesc(fds[0]), 3);
    char buf[8];
    InetAddr any;
    int v = 1;
    const struct {
        std::function<void()> op;
        int number;
        const char* where;
    } cases[] = {
        {[&] { b.readSome(buf, 8); }, 10038, "sockbuf::readAtLeast(char*,int,int)"},
        {[&] { b.writeAll("x", 1); }, 10038, "sockbuf::writeAtLeast(const char*,int,int)"},
        {[&] { b.read(buf, 8); }, 10038, "sockbuf::read(void*,int)"},
        {[&] { b.recv(buf, 8); }, 10038, "sockbuf::recv(void*,int,int)"},
        {[&] { b.bind(any); }, 10038, "sockbuf::bind(sockAddr&)"},
        {[&] { b.listen(1); }, 10038, "sockbuf::listen(int)"},
        {[&] { b.accept(); }, 10038, "sockbuf::accept()"},
        {[&] { b.accept(any); }, 10038, "sockbuf::accept(sockAddr&)"},
        {[&] { b.shutdown(sockbuf::shut_read); }, 10038, "sockbuf::shutdown(shuthow)"},
        {[&] { b.setopt(sockbuf::so_keepalive, &v, sizeof v); }, 10038,
         "sockbuf::setopt(int,void*,int,int) const"},
        // The accessors add no location: the option call's passes through,
        // and a setter whose read fails writes nothing.
        {[&] { b.keepalive(); }, 10038, "sockbuf::getopt(int,void*,int,int) const"},
        {[&] { b.keepalive(true); }, 10038, "sockbuf::getopt(int,void*,int,int) const"},
        {[&] { b.pgrp(); }, 10025, "sockbuf::pgrp() const"},
        {[&] { b.pgrp(1); }, 10025, "sockbuf::pgrp() const"},
    };
    for (const auto& c : cases) expectSockerr(c.op, c.number, c.where);

    EXPECT_EQ(b.is_open(), 0);
    msghdr msg{};
    LogCapture log;
    EXPECT_EQ(thrownCount([&] { b.write("abc", 3); }), 0);
    EXPECT_EQ(thrownCount([&] { b.send("abc", 3); }), 0);
    EXPECT_EQ(thrownCount([&] { b.sendmsg(&msg); }), 0);
    EXPECT_TRUE(log.entries.empty()) << "plain counts are neither located nor logged";
}

// ---- device operations ----

TEST(SockbufDevice, ReadsAreGreedyButNeverWaitOnceTheMinimumIsMet) {
    SocketPair p;
    TestBuf b(p.take(), 3);
    char buf[8192];
    sendAll(p.peer.get(), std::string(20000, 'a'));
    EXPECT_EQ(b.readSome(buf, sizeof buf), 8192);
    EXPECT_EQ(b.readSome(buf, sizeof buf), 8192);
    EXPECT_EQ(b.readSome(buf, sizeof buf), 20000 - 2 * 8192);
    sendAll(p.peer.get(), std::string(300, 'b'));
    EXPECT_EQ(b.readSome(buf, sizeof buf), 300);
    EXPECT_EQ(buf[299], 'b');
}

TEST(SockbufDevice, ReadSomeGathersQueuedDatagrams) {
    SocketPair p(SOCK_DGRAM);
    TestBuf b(p.take(), 3);
    EXPECT_EQ(b.gettype(), sockbuf::sock_dgram);
    sendAll(p.peer.get(), "one");
    sendAll(p.peer.get(), "three");
    sendAll(p.peer.get(), "four");
    char buf[64];
    ASSERT_EQ(b.readSome(buf, sizeof buf), 12);
    EXPECT_EQ(std::string(buf, 12), "onethreefour");
}

// Once the minimum is met a datagram is taken only whole: one that no longer
// fits the room left waits, uncut, for the next refill.
TEST(SockbufDevice, RefillLeavesADatagramThatNoLongerFitsQueued) {
    // A count of 4200 bytes, then seven of 1200: the fourth no longer fits.
    std::string sent;
    const auto queue = [&](int fd) {
        sent.clear();
        for (int i = 0; i < 8; ++i) {
            const std::string d(i == 0 ? 4200 : 1200, static_cast<char>('a' + i));
            sendAll(fd, d);
            sent += d;
        }
    };

    // A socket handed over by number: its kind is asked of the system.
    SocketPair p(SOCK_DGRAM);
    TestBuf b(p.take(), 1);
    queue(p.peer.get());
    char buf[8192];
    ASSERT_EQ(b.readSome(buf, sizeof buf), 4200 + 3 * 1200);
    ASSERT_EQ(b.readSome(buf, sizeof buf), 4 * 1200);
    EXPECT_EQ(std::string(buf, 4 * 1200), sent.substr(4200 + 3 * 1200));

    // A datagram socket of its own, read through the stream a character at a
    // time, so that every refill is greedy.
    DgramPeer udp(true, 1);
    queue(udp.sender.get());
    TestStream s(udp.buf.get());
    std::string got;
    for (int c; got.size() < sent.size() && (c = s.get()) != EOF;) got += static_cast<char>(c);
    EXPECT_EQ(got, sent);
}

// The room left after whole datagrams, met exactly and missed by one byte:
// once the minimum is met, a datagram that fits is taken and one a byte too
// large waits whole for the next refill, whether the read fills the caller's
// memory or the get region (a refill by underflow).
TEST(SockbufDevice, RefillTakesADatagramThatFitsTheRoomLeftExactly) {
    const struct {
        bool region;
        int second;  // after a first datagram of 4096 bytes, into 8192
        int first_read;
    } cases[] = {{false, 4096, 8192}, {false, 4097, 4096}, {true, 4096, 8192}, {true, 4097, 4096}};
    for (const auto& c : cases) {
        SocketPair p(SOCK_DGRAM);
        TestBuf b(p.take(), 1);
        sendAll(p.peer.get(), std::string(4096, 'a'));
        sendAll(p.peer.get(), std::string(static_cast<size_t>(c.second), 'b'));
        char buf[8192];
        // One device read, and what it took.
        const auto read = [&] {
            if (!c.region) return b.readSome(buf, sizeof buf);
            if (b.sgetc() == EOF) return 0;
            const int n = b.in_avail();
            return b.sgetn(buf, n) == n ? n : -1;
        };
        ASSERT_EQ(read(), c.first_read) << c.region << " " << c.second;
        EXPECT_EQ(std::string(buf, 4096), std::string(4096, 'a'));
        if (c.first_read == 4096) {
            ASSERT_EQ(read(), c.second) << c.region;
            EXPECT_EQ(std::string(buf, static_cast<size_t>(c.second)), std::string(c.second, 'b'));
        }
    }
}

// A read that asks for more than one datagram holds: a datagram that does not
// fit the room left in the caller's memory is received whole, its rest kept
// for the next read. Nothing is lost and the bytes come in order, for reads
// through the caller's memory and through the get region alike.
TEST(SockbufDevice, ReadsSpanningDatagramsLoseNoByte) {
    const struct {
        int mode;  // 1: an 8192-byte get region; 3: 4096
        std::vector<int> datagrams;
        int read;
    } cases[] = {
        {3, {3000, 3000, 3000, 3000}, 8192},
        {3, {3000, 3000, 3000, 3000}, 5000},
        {3, {3000, 3000, 3000, 3000}, 10000},
        {1, {3000, 3000, 3000, 3000}, 8192},
        {1, {3000, 3000, 3000, 3000}, 7000},
        {1, {3000, 3000, 3000, 3000}, 10000},
        {3, {1000, 4000, 2500, 3300, 700, 4096, 17, 3999}, 6000},
        {1, {1000, 4000, 2500, 3300, 700, 8192, 17, 7999}, 9000},
        // One byte larger than the room left, in the caller's memory and in
        // the region.
        {3, {4096, 4097, 100}, 8192},
        {1, {5000, 3193, 100}, 8192},
        {1, {3000, 3001, 100}, 6000},
        // Larger than the caller's room, smaller than the room and the region
        // together.
        {3, {9000, 10}, 8192},
    };
    for (const auto& c : cases) {
        SocketPair p(SOCK_DGRAM);
        const std::string sent = queueDatagrams(p.peer.get(), c.datagrams);
        TestBuf b(p.take(), c.mode);
        b.recvtimeout(5);  // a lost byte would otherwise leave the last read waiting
        std::string got;
        std::vector<char> buf(static_cast<size_t>(c.read));
        while (got.size() < sent.size()) {
            const int want = std::min(c.read, static_cast<int>(sent.size() - got.size()));
            int n = 0;
            ASSERT_EQ(socktest::errorOf([&] { n = b.sgetn(buf.data(), want); }), 0)
                << "mode " << c.mode << ", reads of " << c.read << ", after " << got.size();
            ASSERT_EQ(n, want) << "mode " << c.mode << ", reads of " << c.read << ", after "
                               << got.size();
            got.append(buf.data(), static_cast<size_t>(n));
        }
        EXPECT_EQ(got, sent) << "mode " << c.mode << ", reads of " << c.read;
    }
}

// A datagram larger than what its receive can take is cut, never silently:
// the read that cut delivers what it took and ends there, the next read that
// needs bytes throws 10040 (logged once, when the cut happened), and the
// datagram behind it is read whole. A refill of the get region (sbumpc)
// takes a whole region; a block read of `room` bytes its room and the empty
// region behind it. Over UDP, up to its largest datagram, and over a Unix
// datagram socket.
TEST(SockbufDevice, ACutDatagramIsReportedByTheNextRead) {
    constexpr int room = 100;
    const std::string where = "sockbuf::readAtLeast(char*,int,int)";
    struct Row {
        bool udp;
        int mode;  // 1: an 8192-byte get region; 3: 4096
        bool block;
        int size;
    };
    std::vector<Row> rows;
    for (const bool udp : {true, false}) {
        for (const int mode : {1, 3}) {
            const int region = mode == 1 ? 8192 : 4096;
            std::vector<int> sizes = {region, region + 1, room + region - 1, room + region,
                                      room + region + 1};
            if (udp) sizes.push_back(65507);
            for (const bool block : {false, true})
                for (const int size : sizes) rows.push_back({udp, mode, block, size});
        }
    }
    for (const Row& r : rows) {
        const std::string name = std::string(r.udp ? "UDP" : "Unix") + ", mode " +
                                 std::to_string(r.mode) + (r.block ? ", block" : ", refill") +
                                 ", " + std::to_string(r.size);
        DgramPeer peer(r.udp, r.mode);
        TestBuf& b = *peer.buf;
        b.recvtimeout(5);  // a lost byte would otherwise leave a read waiting
        const std::string sent = queueDatagrams(peer.sender.get(), {r.size, 10});
        const int limit = (r.block ? room : 0) + (r.mode == 1 ? 8192 : 4096);
        const bool cut = r.size > limit;
        const std::string want =
            sent.substr(0, static_cast<size_t>(cut ? limit : r.size)) + sent.substr(r.size);
        LogCapture log;
        std::string got;
        std::vector<size_t> thrownAt;
        char buf[room];
        while (got.size() < want.size() && thrownAt.size() < 2) {
            int n = 0;
            try {
                if (r.block) {
                    n = b.sgetn(buf, std::min(room, static_cast<int>(want.size() - got.size())));
                } else if (const int c = b.sbumpc(); c != EOF) {
                    buf[0] = static_cast<char>(c);
                    n = 1;
                }
            } catch (const sockerr& e) {
                EXPECT_EQ(e.serrno(), 10040) << name;
                EXPECT_STREQ(e.errstr(), " Message too long ") << name;
                ASSERT_EQ(e.locationCount(), 1u) << name;
                EXPECT_EQ(e.locationAtIndex(0)->functionName(), where) << name;
                thrownAt.push_back(got.size());
                continue;
            }
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(got.size(), want.size()) << name;
        EXPECT_TRUE(got == want) << name;
        EXPECT_EQ(thrownAt,
                  cut ? std::vector<size_t>{static_cast<size_t>(limit)} : std::vector<size_t>{})
            << name;
        ASSERT_EQ(log.entries.size(), cut ? 1u : 0u) << name;
        if (cut) {
            EXPECT_EQ(log.entries[0].id, 10040u) << name;
            EXPECT_EQ(log.entries[0].where, std::vector<std::string>{where}) << name;
        }
    }
}

// An empty datagram ends the stream at its place: a read that has bytes
// already leaves it queued, and so does the read-ahead; the next read
// reports the end, and the one after goes on with the datagram behind it.
// Each read's outcome: its bytes, or '|' for the end.
TEST(SockbufDevice, AnEmptyDatagramEndsTheStreamWhereItIsQueued) {
    const struct {
        const char* name;
        bool block;      // sgetn of 10 bytes, else sbumpc
        bool readAhead;  // mayberead before each read
    } cases[] = {{"sbumpc", false, false}, {"mayberead", false, true}, {"sgetn", true, false}};
    for (const auto& c : cases) {
        SocketPair p(SOCK_DGRAM);
        TestBuf b(p.take(), 3);
        // All is queued: a read that would wait fails instead, and the block
        // read of "cd" ends short without waiting for more.
        b.recvtimeout(0);
        for (const char* d : {"ab", "", "cd"}) sendAll(p.peer.get(), d);
        std::string outcomes;
        while (outcomes.size() < 5) {
            if (c.readAhead) b.mayberead();
            char buf[10];
            int n = 0;
            ASSERT_EQ(deviceErrorOf([&] {
                          if (c.block) {
                              n = b.sgetn(buf, sizeof buf);
                          } else if (const int ch = b.sbumpc(); ch != EOF) {
                              buf[0] = static_cast<char>(ch);
                              n = 1;
                          }
                      }),
                      0u)
                << c.name << " after " << outcomes;
            outcomes += n > 0 ? std::string(buf, static_cast<size_t>(n)) : "|";
        }
        EXPECT_EQ(outcomes, "ab|cd") << c.name;
    }
}

// A block read receives datagrams into the caller's room with the empty get
// region behind it. While it still needs bytes, a datagram that fits the
// room left and the region is taken whole, its rest buffered; one that does
// not fit waits whole once the read has delivered bytes (from the region or
// the socket), and the read ends short without error. Only a read's first
// datagram is ever cut. Reads ask for `reads` in turn, the last one again and
// again, never more than is left; every byte arrives, in order. A buffer
// without a get region (mode 2) reads through its device alone, as a derived
// class does that calls readAll itself: there the room is all there is.
TEST(SockbufDevice, ABlockReadTakesADatagramWholeOrEndsShortBeforeIt) {
    const struct {
        int mode;  // 1: an 8192-byte get region; 3: 4096; 2: none (readAll)
        std::vector<int> datagrams;
        std::vector<int> reads;
        std::vector<int> counts;  // what the reads return
        int buffered;             // in the get region after the first read
    } cases[] = {
        // The second datagram against the room left after the first (8092)
        // and the region: exactly, a byte larger, and the datagram that once
        // arrived as 16,284 of 16,300 bytes.
        {1, {100, 16284, 5}, {8192}, {8192, 8192, 5}, 8192},
        {1, {100, 16285, 5}, {8192}, {100, 8192, 8098}, 0},
        {1, {100, 16300, 5}, {8192}, {100, 8192, 8113}, 0},
        {3, {100, 8092}, {4096}, {4096, 4096}, 4096},
        {3, {100, 8093}, {4096}, {100, 4096, 3997}, 0},
        // Through the region: a small read of a datagram larger than the
        // region keeps what the room does not take (once 8,192 of 8,200).
        {1, {8200, 5}, {100, 8192}, {100, 8105}, 8100},
        {1, {8292, 5}, {100, 8192}, {100, 8192, 5}, 8192},
        // Bytes delivered from the region first: the next datagram against
        // the rest of the room and the emptied region.
        {1, {31, 8262}, {1, 100, 8192}, {1, 100, 8192}, 30},
        {1, {31, 8263}, {1, 100, 8192}, {1, 30, 8192, 71}, 30},
        // Datagrams beyond the region: the second of two of 64 KiB once lost
        // 48 KiB.
        {1, {65536, 16384}, {73728}, {73728, 8192}, 8192},
        {1, {65536, 16385}, {73728}, {65536, 16385}, 0},
        {1, {65536, 65536}, {73728}, {65536, 65536}, 0},
        // No region: the second datagram against the room left, a byte
        // larger and exactly.
        {2, {1000, 3098, 5}, {4097}, {1000, 3103}, 0},
        {2, {1000, 3097, 5}, {4097}, {4097, 5}, 0},
    };
    for (const auto& c : cases) {
        const std::string name = "mode " + std::to_string(c.mode) + ", datagrams of " +
                                 std::to_string(c.datagrams[0]) + ", " +
                                 std::to_string(c.datagrams[1]);
        SocketPair p(SOCK_DGRAM);
        const std::string sent = queueDatagrams(p.peer.get(), c.datagrams);
        TestBuf b(p.take(), c.mode);
        b.recvtimeout(5);  // a lost byte would otherwise leave the last read waiting
        std::string got;
        std::vector<int> counts;
        for (size_t i = 0; got.size() < sent.size(); ++i) {
            const int ask = std::min(c.reads[std::min(i, c.reads.size() - 1)],
                                     static_cast<int>(sent.size() - got.size()));
            std::vector<char> buf(static_cast<size_t>(ask));
            int n = 0;
            ASSERT_EQ(deviceErrorOf([&] {
                          n = c.mode == 2 ? b.readAll(buf.data(), ask) : b.sgetn(buf.data(), ask);
                      }),
                      0u)
                << name << ", after " << got.size();
            ASSERT_GT(n, 0) << name << ", after " << got.size();
            if (i == 0) {
                EXPECT_EQ(b.in_avail(), c.buffered) << name;
            }
            counts.push_back(n);
            got.append(buf.data(), static_cast<size_t>(n));
        }
        EXPECT_EQ(counts, c.counts) << name;
        EXPECT_EQ(got, sent) << name;
    }
}

// The peer sends a line and resets. The refill that took the line meets the
// reset on its greedy second receive: the line is delivered, and the reset
// is the next read's failure, not an end of stream.
TEST(SockbufDevice, AFailureAfterTheMinimumIsThrownByTheNextRead) {
    TcpPair tcp;
    TestBuf b(tcp.take(), 3);
    TestStream s(&b);
    sendAll(tcp.client.get(), "ready\r\n");
    resetAndClose(tcp.client);
    b.recvtimeout(10);  // bounds the waits only
    LogCapture log;
    char line[32];
    ASSERT_TRUE(s.getline(line, sizeof line));
    EXPECT_STREQ(line, "ready\r");
    expectKept([&] { s.getline(line, sizeof line); }, 10054, log);
    // Thrown once: the system reports the reset once, then the end.
    s.clear();
    EXPECT_FALSE(s.getline(line, sizeof line));
    EXPECT_TRUE(s.eof());
}

TEST(SockbufDevice, NothingWantedOrNothingAtHand) {
    SocketPair p;
    TestBuf b(p.take(), 3);
    char buf[16];
    EXPECT_EQ(b.readTry(buf, sizeof buf), 0);
    // No room: no wait (the time-out would otherwise fire) and no call.
    b.recvtimeout(0);
    EXPECT_EQ(b.readAtLeast(buf, 5, 0), 0);
    EXPECT_EQ(b.writeAtLeast("x", 1, 0), 0);
}

TEST(SockbufDevice, EndOfStreamEndsTheReadShort) {
    SocketPair p;
    TestBuf b(p.take(), 3);
    sendAll(p.peer.get(), "0123456789");
    p.peer.reset();
    char buf[100];
    EXPECT_EQ(b.readAll(buf, 100), 10);
    EXPECT_EQ(b.read(buf, 100), 0);
    EXPECT_EQ(b.read(buf, 100), 0);
}

TEST(SockbufDevice, ReceiveTimeoutAndLaterSuccess) {
    SocketPair p;
    TestBuf b(p.take(), 3);
    char buf[16];
    b.recvtimeout(1);
    expectSockerr([&] { b.readSome(buf, sizeof buf); }, 10060, "sockbuf::readAtLeast(char*,int,int)");
    b.recvtimeout(0);  // only polls
    expectSockerr([&] { b.read(buf, sizeof buf); }, 10060, "sockbuf::read(void*,int)");
    expectSockerr([&] { b.recv(buf, sizeof buf); }, 10060, "sockbuf::recv(void*,int,int)");
    sendAll(p.peer.get(), "late");
    b.recvtimeout(5);
    EXPECT_EQ(b.readSome(buf, sizeof buf), 4);
}

TEST(SockbufDevice, SendTimeoutOnAFullSocket) {
    SocketPair p;
    const size_t filled = fillSendSide(p.mine.get());
    ASSERT_GT(filled, 0u);
    TestBuf b(p.take(), 3);
    ASSERT_EQ(b.is_writeready(0), 0);
    b.sendtimeout(1);
    expectSockerr([&] { b.writeAll("x", 1); }, 10060, "sockbuf::writeAtLeast(const char*,int,int)");
    b.sendtimeout(0);
    expectSockerr([&] { b.write("x", 1); }, 10060, "sockbuf::write(const void*,int)");
    expectSockerr([&] { b.send("x", 1); }, 10060, "sockbuf::send(const void*,int,int)");
    msghdr msg{};
    expectSockerr([&] { b.sendmsg(&msg); }, 10060, "sockbuf::sendmsg(msghdr*,int)");
    // A negative length sends nothing, but only after the time-out check.
    expectSockerr([&] { b.write("x", -1); }, 10060, "sockbuf::write(const void*,int)");
    EXPECT_EQ(b.write("x", 0), 0);
    EXPECT_EQ(b.send("x", 0), 0);
}

// Neither a send without a minimum nor one under a time-out may block on a
// peer that has stopped reading: the first takes what fits, the second fails
// with the time-out instead of waiting for all of its bytes to be queued.
TEST(SockbufDevice, SendsThatMustNotWaitDoNot) {
    SocketPair p;
    int small = 4096;
    ::setsockopt(p.mine.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    TestBuf b(p.take(), 3);
    const std::string big(1 << 20, 'x');
    const int took = b.writeAtLeast(big.data(), 0, static_cast<int>(big.size()));
    EXPECT_GT(took, 0);
    EXPECT_LT(took, static_cast<int>(big.size()));

    b.sendtimeout(1);
    expectSockerr([&] { b.writeAll(big.data(), static_cast<int>(big.size())); }, 10060,
                  "sockbuf::writeAtLeast(const char*,int,int)");
}

// ---- direct transfers ----

TEST(SockbufDirect, ZeroLengthReturnsAtOnceAndNegativeSendsNothing) {
    SocketPair p;
    TestBuf b(p.take(), 3);
    b.recvtimeout(0);  // nothing to read: any wait would fail
    InetAddr sa;
    char buf[4];
    EXPECT_EQ(b.read(buf, 0), 0);
    EXPECT_EQ(b.recv(buf, 0), 0);
    EXPECT_EQ(b.recvfrom(sa, buf, 0), 0);
    EXPECT_EQ(b.write("abc", -1), 0);
    EXPECT_EQ(b.send("abc", -3), 0);
    EXPECT_EQ(recvNow(p.peer.get()), "");
}

// A negative length must never reach the system as a huge unsigned one and
// let the receive write past the caller's buffer.
TEST(SockbufDirect, NegativeReceiveLengthIsRefused) {
    SocketPair p;
    TestBuf b(p.take(), 3);
    sendAll(p.peer.get(), std::string(64, 'y'));
    InetAddr sa;
    char buf[8];
    expectSockerr([&] { b.read(buf, -1); }, 10022, "sockbuf::read(void*,int)");
    expectSockerr([&] { b.recv(buf, -5); }, 10022, "sockbuf::recv(void*,int,int)");
    expectSockerr([&] { b.recvfrom(sa, buf, -5); }, 10022,
                  "sockbuf::recvfrom(sockAddr&,void*,int,int)");
    EXPECT_EQ(b.read(buf, sizeof buf), 8);  // nothing was consumed
}

TEST(SockbufDirect, TransfersPastTheAreas) {
    SocketPair p;
    TestBuf b(p.take(), 3);
    b.sputn("buffered", 8);  // stays pending: direct sends do not flush
    const std::string big(100000, 'q');
    std::thread reader([&] { EXPECT_EQ(recvFrom(p.peer.get(), big.size() + 3), big + "msg"); });
    EXPECT_EQ(b.write(big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
    char text[] = "msg";
    iovec iov{text, 3};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    EXPECT_EQ(b.sendmsg(&msg), 3);
    reader.join();

    sendAll(p.peer.get(), "peek");
    char buf[8] = {};
    EXPECT_EQ(b.recv(buf, 4, sockbuf::msg_peek), 4);
    EXPECT_EQ(b.recvmsg(&msg), 3);
    EXPECT_EQ(std::string(text, 3), "pee");
    EXPECT_EQ(b.read(buf, 8), 1);
    EXPECT_EQ(buf[0], 'k');
}

// A failure kept by a buffered read is thrown by the next direct receive too:
// otherwise a reset met after the minimum would look like an end of stream.
TEST(SockbufDirect, ReceivesThrowAKeptFailure) {
    InetAddr from;
    char buf[8];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const struct {
        const char* name;
        std::function<int(TestBuf&)> receive;
    } cases[] = {
        {"read", [&](TestBuf& b) { return b.read(buf, sizeof buf); }},
        {"recv", [&](TestBuf& b) { return b.recv(buf, sizeof buf); }},
        {"recvfrom", [&](TestBuf& b) { return b.recvfrom(from, buf, sizeof buf); }},
        {"recvmsg", [&](TestBuf& b) { return b.recvmsg(&msg); }},
    };
    for (const auto& c : cases) {
        TcpPair tcp;
        TestBuf b(tcp.take(), 3);
        b.recvtimeout(10);  // bounds the waits only
        sendAll(tcp.client.get(), "ready");
        resetAndClose(tcp.client);
        char line[5];
        ASSERT_EQ(b.sgetn(line, 5), 5) << c.name;  // met the reset after its minimum
        EXPECT_EQ(deviceErrorOf([&] { c.receive(b); }), 10054u) << c.name;
        int n = -1;
        EXPECT_EQ(deviceErrorOf([&] { n = c.receive(b); }), 0u) << c.name;
        EXPECT_EQ(n, 0) << c.name << ": then the end";
    }
}

TEST(SockbufDirect, DatagramsCarryTheirAddresses) {
    TestBuf b(AF_INET, sockbuf::sock_dgram, 0, 3);
    InetAddr any;
    b.bind(any);
    Fd other(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(other.get(), any.addr(), any.size()), 0);
    InetAddr otherAt = InetAddr::of(other.get());

    EXPECT_EQ(b.sendto(otherAt, "ping", 4), 4);
    EXPECT_EQ(recvFrom(other.get(), 4), "ping");

    InetAddr mine = InetAddr::of(b.fd());
    ASSERT_EQ(::sendto(other.get(), "pong", 4, 0, mine.addr(), mine.size()), 4);
    InetAddr from;
    char buf[16];
    b.recvtimeout(10);  // bounds the wait only
    EXPECT_EQ(b.recvfrom(from, buf, sizeof buf), 4);
    EXPECT_EQ(from.port(), otherAt.port());
    EXPECT_EQ(b.gettype(), sockbuf::sock_dgram);
}

// Keeps the process alive if a send raised SIGPIPE after all: the default
// action would end the test run.
TEST(SockbufDirect, SendsToAGonePeerThrowWithoutSigpipe) {
    struct sigaction dfl{}, old{};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    {
        SocketPair p;
        TestBuf b(p.take(), 3);
        p.peer.reset();
        expectSockerr([&] { b.writeAll("x", 1); }, 10032, "sockbuf::writeAtLeast(const char*,int,int)");
        EXPECT_EQ(thrownCount([&] { b.write("x", 1); }), 0);
        EXPECT_EQ(thrownCount([&] { b.send("x", 1); }), 0);
    }
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(SockbufDirect, SendFailingPartWayThrowsTheCountSent) {
    SocketPair p;
    TestBuf b(p.take(), 3);
    const std::vector<char> block(4 << 20, 'z');
    // The peer takes a little, then goes away while the send is blocked.
    std::thread reader([&] {
        EXPECT_EQ(recvFrom(p.peer.get(), 1000).size(), 1000u);
        p.peer.reset();
    });
    const int sent = thrownCount([&] { b.write(block.data(), static_cast<int>(block.size())); });
    reader.join();
    EXPECT_GE(sent, 1000);
    EXPECT_LT(sent, static_cast<int>(block.size()));
}

// ---- interruption ----

std::atomic<int> signalsSeen{0};
void onSignal(int) { ++signalsSeen; }

// A handler without SA_RESTART: a blocked call fails with EINTR.
class InterruptTest : public ::testing::Test {
protected:
    void SetUp() override {
        struct sigaction sa{};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &old_);
        signalsSeen = 0;
    }
    void TearDown() override { sigaction(SIGUSR1, &old_, nullptr); }

    struct sigaction old_{};
};

// Signals the thread that made it until it is destroyed, at most `times`
// times, then runs `then`, which also frees a call that the signals did not
// end: the test fails instead of hanging. Leaving the scope stops and joins
// it. (std::jthread would do, but not every standard library has it.)
class Interrupter {
public:
    Interrupter(int times, std::function<void()> then)
        : worker_([this, times, then = std::move(then), target = pthread_self()] {
              for (int i = 0; i < times && !stop_; ++i) {
                  pthread_kill(target, SIGUSR1);
                  std::this_thread::sleep_for(10ms);
              }
              then();
          }) {}
    ~Interrupter() {
        stop_ = true;
        worker_.join();
    }
    Interrupter(const Interrupter&) = delete;
    Interrupter& operator=(const Interrupter&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

TEST_F(InterruptTest, ReadRetriesAndRecvFails) {
    SocketPair p;
    TestBuf b(p.take(), 3);
    char buf[8];
    {
        Interrupter t(20, [&] { sendAll(p.peer.get(), "data"); });
        EXPECT_EQ(b.read(buf, sizeof buf), 4);
    }
    EXPECT_GT(signalsSeen, 0);

    Interrupter t(500, [&] { sendAll(p.peer.get(), "end"); });
    int err = 0;
    try {
        b.recv(buf, sizeof buf);
    } catch (const sockerr& e) {
        err = e.serrno();
    }
    EXPECT_EQ(err, 10004);
}

TEST_F(InterruptTest, WriteRetriesAndSendmsgFails) {
    SocketPair p;
    const size_t filled = fillSendSide(p.mine.get());
    TestBuf b(p.take(), 3);
    const std::string payload(1000, 'w');
    std::string drained;
    {
        Interrupter t(20, [&] { drained = recvFrom(p.peer.get(), filled + 1000); });
        EXPECT_EQ(b.write(payload.data(), 1000), 1000);
    }
    EXPECT_EQ(drained.size(), filled + 1000);
    EXPECT_EQ(drained.substr(filled), payload);

    const size_t refilled = fillSendSide(b.fd());
    char text[] = "m";
    iovec iov{text, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    Interrupter t(500, [&] { recvFrom(p.peer.get(), refilled); });
    EXPECT_EQ(thrownCount([&] { b.sendmsg(&msg); }), 0);
}

// ---- out-of-band data ----

// An urgent byte sent first puts the receiver's read position at the mark.
class OobTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::send(tcp.client.get(), "!", 1, MSG_OOB), 1);
        sendAll(tcp.client.get(), "hello");
        for (int i = 0; i < 1000 && !b.atmark(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_NE(b.atmark(), 0);
        b.recvtimeout(10);  // bounds the waits only
    }
    TcpPair tcp;
    // Held by pointer: a fixture's destructor may not throw, a buffer's may.
    std::unique_ptr<TestBuf> owner = std::make_unique<TestBuf>(tcp.take(), 3);
    TestBuf& b = *owner;
};

TEST_F(OobTest, CheckingOnThrowsSockoobLoggedWithTheReceivesLocation) {
    EXPECT_EQ(b.oob(1), 0);
    char buf[8];
    msghdr msg{};
    const struct {
        std::function<void()> receive;
        const char* where;
    } cases[] = {
        {[&] { b.readSome(buf, sizeof buf); }, "sockbuf::readAtLeast(char*,int,int)"},
        {[&] { b.read(buf, sizeof buf); }, "sockbuf::read(void*,int)"},
        {[&] { b.recv(buf, sizeof buf); }, "sockbuf::recv(void*,int,int)"},
        {[&] { b.recvmsg(&msg); }, "sockbuf::recvmsg(msghdr*,int)"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        try {
            c.receive();
            ADD_FAILURE() << "no sockoob from " << c.where;
        } catch (const sockoob& e) {
            EXPECT_EQ(e.errorId(), 10036u);
            EXPECT_TRUE(e.isRecoverable());
            EXPECT_EQ(e.locationCount(), 0u) << "the rethrown exception is the one caught";
        }
        ASSERT_EQ(log.entries.size(), 1u) << c.where;
        EXPECT_EQ(log.entries[0].name, "sockoob");
        EXPECT_EQ(log.entries[0].where, std::vector<std::string>{c.where});
    }
    // Nothing was received: all of it is still there.
    b.oob(0);
    EXPECT_EQ(b.readAll(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
}

TEST_F(OobTest, CheckingOffReceivesPastTheMark) {
    LogCapture log;
    char buf[5];
    EXPECT_EQ(b.readAll(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_TRUE(log.entries.empty());
}

TEST_F(OobTest, AnAttachedHandlerThatReturnsLetsTheReceiveGoOn) {
    struct Handler : sockbuf::oobhandler {
        int calls = 0;
        sockbuf* seen = nullptr;
        void handle_oob(sockbuf& sb) override {
            ++calls;
            seen = &sb;
            sb.oob(0);  // leaves the check loop
        }
    } handler;
    b.attach_oob_handler(&handler);
    b.oob(1);
    char buf[5];
    EXPECT_EQ(b.readAll(buf, 5), 5);
    EXPECT_EQ(handler.calls, 1);
    EXPECT_EQ(handler.seen, &b);
}

// Bytes before the mark, then the urgent byte and more: the read that takes
// the bytes before the mark stops there and delivers them; the next read
// meets the handler.
TEST(SockbufOob, AMarkReachedAfterTheMinimumEndsTheReadWithWhatItTook) {
    TcpPair tcp;
    TestBuf b(tcp.take(), 3);
    b.oob(1);
    b.recvtimeout(10);  // bounds the waits only
    sendAll(tcp.client.get(), "abc");
    ASSERT_EQ(::send(tcp.client.get(), "!", 1, MSG_OOB), 1);
    sendAll(tcp.client.get(), "def");
    ASSERT_EQ(b.is_exceptionpending(10), 1);
    char buf[16];
    ASSERT_EQ(b.readSome(buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_THROW(b.readSome(buf, sizeof buf), sockoob);
}

TEST(SockbufOob, AFailedMarkQueryFailsTheReceive) {
    SocketPair p;
    TestBuf b(p.take(), 3);
    b.removesocketfromlist();
    ::close(b.fd());  // gone underneath the buffer, which no longer closes it
    char buf[4];
    expectSockerr([&] { b.read(buf, 4); }, 10009, "sockbuf::atmark() const");
    expectSockerr([&] { b.is_readready(0); }, 10009, "sockbuf::is_readready(long) const");
}

// ---- failures that meet a read with bytes in hand ----

// The block read of `ask` bytes delivers `want` (from the get region or from
// earlier receives of the same call) instead of throwing; the failure it met
// was logged then, once, and the next read that needs bytes throws it
// (`error`; 10036: sockoob). After `between`, the socket still has `after`;
// an empty `after` is the end of the stream.
void expectShortThenKept(TestBuf& b, const LogCapture& log, int ask, const std::string& want,
                         unsigned long error, const std::function<void()>& between,
                         const std::string& after) {
    std::vector<char> buf(static_cast<size_t>(ask));
    int n = -1;
    ASSERT_EQ(deviceErrorOf([&] { n = b.sgetn(buf.data(), ask); }), 0u) << want.size();
    ASSERT_EQ(n, static_cast<int>(want.size()));
    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), want);
    ASSERT_EQ(log.entries.size(), 1u) << "logged when it was met";
    EXPECT_EQ(log.entries[0].id, error);
    EXPECT_EQ(log.entries[0].where,
              std::vector<std::string>{"sockbuf::readAtLeast(char*,int,int)"});
    EXPECT_EQ(deviceErrorOf([&] { b.sgetn(buf.data(), ask); }), error) << want.size();
    EXPECT_EQ(log.entries.size(), 1u) << "not logged again";
    between();
    std::vector<char> rest(after.empty() ? 1 : after.size());
    n = -1;
    ASSERT_EQ(deviceErrorOf([&] { n = b.sgetn(rest.data(), static_cast<int>(rest.size())); }), 0u);
    EXPECT_EQ(std::string(rest.data(), static_cast<size_t>(std::max(n, 0))), after);
}

// With a signal handler that interrupts a blocked receive.
class KeptFailure : public InterruptTest {};

TEST_F(KeptFailure, ABlockReadEndsWithTheBytesItTookAndTheNextReadThrows) {
    const auto nothing = [] {};
    {  // The refill that took "hello" met the reset; four bytes were left.
        TcpPair tcp;
        TestBuf b(tcp.take(), 3);
        b.recvtimeout(10);  // bounds the waits only
        LogCapture log;
        sendAll(tcp.client.get(), "hello");
        resetAndClose(tcp.client);
        ASSERT_EQ(b.sbumpc(), 'h');
        expectShortThenKept(b, log, 10, "ello", 10054, nothing, "");
    }
    {  // The reset after a whole region of bytes.
        TcpPair tcp;
        TestBuf b(tcp.take(), 3);
        b.recvtimeout(10);
        LogCapture log;
        const std::string region(8192, 'r');
        sendAll(tcp.client.get(), region);
        resetAndClose(tcp.client);
        expectShortThenKept(b, log, 8200, region, 10054, nothing, "");
    }
    {  // A datagram in the region, then the refused port's error; the next
       // datagram waits behind it.
        TestBuf u(AF_INET, sockbuf::sock_dgram, 0, 1);
        InetAddr any;
        u.bind(any);
        Fd peer(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::bind(peer.get(), any.addr(), any.size()), 0);
        InetAddr peerAt = InetAddr::of(peer.get());
        const InetAddr at = InetAddr::of(u.fd());
        ASSERT_EQ(::connect(peer.get(), at.addr(), at.size()), 0);
        u.connect(peerAt);
        u.recvtimeout(10);
        LogCapture log;
        const std::string datagram(8192, 'd');
        sendAll(peer.get(), datagram);
        ASSERT_EQ(u.sgetc(), 'd');
        sendAll(peer.get(), "next");
        peer.reset();
        ASSERT_EQ(::send(u.fd(), "?", 1, 0), 1);  // refused: the error is the socket's now
        pollfd pending{u.fd(), 0, 0};
        ASSERT_EQ(::poll(&pending, 1, 10000), 1);
        ASSERT_TRUE(pending.revents & POLLERR);
        expectShortThenKept(u, log, 8200, datagram, 10061, nothing, "next");
    }
    {  // A time-out after the first receive.
        SocketPair p;
        TestBuf b(p.take(), 3);
        b.recvtimeout(0);
        LogCapture log;
        const std::string some(5000, 's');
        sendAll(p.peer.get(), some);
        expectShortThenKept(
            b, log, 8200, some, 10060, [&] { sendAll(p.peer.get(), "more"); }, "more");
    }
    {  // A non-blocking socket with no more to read.
        SocketPair p;
        TestBuf b(p.take(), 3);
        b.nbio(true);
        LogCapture log;
        sendAll(p.peer.get(), "0123456789");
        expectShortThenKept(
            b, log, 100, "0123456789", 10035, [&] { sendAll(p.peer.get(), "more"); }, "more");
    }
    {  // A receive interrupted while it waits for the rest.
        SocketPair p;
        TestBuf b(p.take(), 3);
        LogCapture log;
        sendAll(p.peer.get(), "0123456789");
        auto signals = std::make_unique<Interrupter>(500, [&] { sendAll(p.peer.get(), "end"); });
        expectShortThenKept(
            b, log, 100, "0123456789", 10004, [&] { signals.reset(); }, "end");
    }
    {  // Out-of-band data at the mark, checking on.
        TcpPair tcp;
        TestBuf b(tcp.take(), 3);
        b.recvtimeout(10);
        b.oob(1);
        LogCapture log;
        sendAll(tcp.client.get(), "abc");
        ASSERT_EQ(::send(tcp.client.get(), "!", 1, MSG_OOB), 1);
        sendAll(tcp.client.get(), "def");
        ASSERT_EQ(b.is_exceptionpending(10), 1);
        expectShortThenKept(
            b, log, 16, "abc", 10036, [&] { b.oob(0); }, "def");
    }
}

// Through the stream the short read shows in gcount, with eofbit and failbit
// as for any short read; the next read fails with the device's exception.
// Reading ahead takes nothing while a failure is kept: the buffered bytes
// come first.
TEST(KeptFailureStream, ShortReadsAndReadAheadDeliverTheBytesFirst) {
    TcpPair tcp;
    TestBuf b(tcp.take(), 3);
    TestStream s(&b);
    b.recvtimeout(10);  // bounds the waits only
    sendAll(tcp.client.get(), "hello");
    resetAndClose(tcp.client);
    ASSERT_EQ(s.get(), 'h');
    ASSERT_EQ(deviceErrorOf([&] { b.mayberead(); }), 0u);
    EXPECT_EQ(b.in_avail(), 4);
    char buf[10];
    s.read(buf, sizeof buf);
    EXPECT_EQ(s.gcount(), 4);
    EXPECT_EQ(std::string(buf, 4), "ello");
    EXPECT_EQ(s.rdstate(), std::ios_base::eofbit | std::ios_base::failbit);
    s.clear();
    EXPECT_EQ(deviceErrorOf([&] { s.read(buf, sizeof buf); }), 10054u);
    EXPECT_TRUE(s.bad());
    EXPECT_EQ(s.gcount(), 0);
}

// Bytes that arrive while a failure is kept wait behind it: the read-ahead
// takes none of them, and they come once the next read has thrown it.
TEST(KeptFailureStream, ReadAheadTakesNothingWhileAFailureIsKept) {
    SocketPair p;
    TestBuf b(p.take(), 3);
    b.recvtimeout(0);
    sendAll(p.peer.get(), "hello");
    char buf[10];
    ASSERT_EQ(b.sgetn(buf, sizeof buf), 5);  // the time-out met it with "hello" in hand
    sendAll(p.peer.get(), "later");
    b.mayberead();
    EXPECT_EQ(b.in_avail(), 0);
    EXPECT_EQ(deviceErrorOf([&] { b.sgetn(buf, 5); }), 10060u);
    ASSERT_EQ(b.sgetn(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "later");
}

// ---- options and control ----

TEST(SockbufOptions, FlagsRoundTripWithTheRawOldValue) {
    TestBuf b(AF_INET, sockbuf::sock_stream, 0, 3);
    const struct {
        const char* name;
        std::function<int()> get;
        std::function<int(bool)> set;
    } flags[] = {
        {"reuseaddr", [&] { return b.reuseaddr(); }, [&](bool v) { return b.reuseaddr(v); }},
        {"keepalive", [&] { return b.keepalive(); }, [&](bool v) { return b.keepalive(v); }},
        {"dontroute", [&] { return b.dontroute(); }, [&](bool v) { return b.dontroute(v); }},
        {"broadcast", [&] { return b.broadcast(); }, [&](bool v) { return b.broadcast(v); }},
        {"oobinline", [&] { return b.oobinline(); }, [&](bool v) { return b.oobinline(v); }},
    };
    for (const auto& f : flags) {
        EXPECT_EQ(f.get(), 0) << f.name;
        EXPECT_EQ(f.set(true), 0) << f.name;
        const int on = f.get();
        EXPECT_NE(on, 0) << f.name;
        EXPECT_EQ(f.set(false), on) << f.name;
        EXPECT_EQ(f.get(), 0) << f.name;
    }
    // Turning debugging on needs a privilege; turning it off does not.
    EXPECT_EQ(b.debug(), 0);
    EXPECT_EQ(b.debug(false), 0);
}

TEST(SockbufOptions, SizesTypeLingerAndPendingError) {
    TestBuf b(AF_INET, sockbuf::sock_stream, 0, 3);
    EXPECT_EQ(b.gettype(), sockbuf::sock_stream);
    EXPECT_EQ(b.clearerror(), 0);

    const int sndOld = b.sendbufsz();
    EXPECT_GT(sndOld, 1000);  // the full size, not a truth value
    EXPECT_EQ(b.sendbufsz(8192), sndOld);
    EXPECT_GE(b.sendbufsz(), 8192);
    const int rcvOld = b.recvbufsz();
    EXPECT_EQ(b.recvbufsz(16384), rcvOld);
    EXPECT_GE(b.recvbufsz(), 16384);

    const sockbuf::socklinger old = b.linger(1, 10);
    EXPECT_EQ(old.l_onoff, 0);
    const sockbuf::socklinger now = b.linger();
    EXPECT_NE(now.l_onoff, 0);
    EXPECT_EQ(now.l_linger, 10);
    EXPECT_NE(b.linger(sockbuf::socklinger(0, 0)).l_onoff, 0);

    int v = 0;
    EXPECT_EQ(b.getopt(sockbuf::so_type, &v, sizeof v), static_cast<int>(sizeof v));
    expectSockerr([&] { b.getopt(9999, &v, sizeof v); }, 10042, "sockbuf::getopt(int,void*,int,int) const");
}

TEST(SockbufOptions, PendingErrorIsReturnedOnceAsTheSystemReportsIt) {
    // A refused non-blocking connect leaves its error pending on the socket.
    Fd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    InetAddr any;
    ASSERT_EQ(::bind(probe.get(), any.addr(), any.size()), 0);
    InetAddr closedPort = InetAddr::of(probe.get());
    probe.reset();
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(s.get(), closedPort.addr(), closedPort.size());
    pollfd pf{s.get(), POLLOUT, 0};
    ASSERT_EQ(::poll(&pf, 1, 10000), 1);
    TestBuf b(sockbuf::sockdesc(s.release()), 3);
    EXPECT_EQ(b.clearerror(), ECONNREFUSED);
    EXPECT_EQ(b.clearerror(), 0);
}

TEST(SockbufControl, IoctlRequests) {
    SocketPair p;
    TestBuf b(p.take(), 3);
    EXPECT_EQ(b.nread(), 0);
    sendAll(p.peer.get(), "1234567");
    EXPECT_EQ(b.nread(), 7);

    // No owner is set while asynchronous mode is on: no SIGIO can arrive.
    b.async(true);
    EXPECT_NE(::fcntl(b.fd(), F_GETFL) & O_ASYNC, 0);
    b.async(false);
    EXPECT_EQ(::fcntl(b.fd(), F_GETFL) & O_ASYNC, 0);

    EXPECT_EQ(b.pgrp(), 0);
    EXPECT_EQ(b.pgrp(::getpid()), 0);
    EXPECT_EQ(b.pgrp(), ::getpid());
    EXPECT_EQ(b.pgrp(0), ::getpid());
}

TEST(SockbufControl, NonBlockingReadWouldBlockRecoverably) {
    SocketPair p;
    TestBuf b(p.take(), 3);
    b.nbio(true);
    char buf[4];
    expectSockerr([&] { b.read(buf, 4); }, 10035, "sockbuf::read(void*,int)");
    try {
        b.readSome(buf, 4);
        ADD_FAILURE() << "no sockerr";
    } catch (const sockerr& e) {
        EXPECT_EQ(e.serrno(), 10035);
        EXPECT_TRUE(e.isRecoverable());
    }
    sendAll(p.peer.get(), "ok");
    EXPECT_EQ(b.read(buf, 4), 2);
}

TEST(SockbufControl, HowManyCountsBufferedAndWaitingBytes) {
    SocketPair p;
    TestBuf b(p.take(), 3);
    sendAll(p.peer.get(), "abcdef");
    EXPECT_EQ(b.sbumpc(), 'a');  // the refill took all six
    sendAll(p.peer.get(), "1234567");
    EXPECT_EQ(b.howmanyc(), 5 + 7);
}

TEST(SockbufControl, ShutWriteDropsPendingOutputAndLaterOutputFails) {
    SocketPair p;
    TestBuf b(p.take(), 3);
    TestStream s(&b);
    s << "pending";
    b.shutdown(sockbuf::shut_write);
    EXPECT_EQ(b.pptr(), nullptr);
    EXPECT_EQ(recvFrom(p.peer.get(), 1), "");  // end of stream, nothing of the pending output
    // The stream rethrows device failures, so its badbit surfaces as failure.
    EXPECT_THROW(s << "more", std::ios_base::failure);
    EXPECT_TRUE(s.bad());
    s.clear();
    // Input still works.
    sendAll(p.peer.get(), "in\n");
    char line[8];
    EXPECT_TRUE(s.getline(line, sizeof line));
    EXPECT_STREQ(line, "in");
}

TEST(SockbufControl, ShutReadEndsInputWhileThePeerStillSends) {
    TcpPair t;
    TestBuf b(t.take(), 3);
    b.recvtimeout(10);  // bounds the wait only
    TestStream s(&b);
    sendAll(t.client.get(), "hello");
    EXPECT_EQ(s.get(), 'h');
    b.shutdown(sockbuf::shut_read);
    EXPECT_EQ(b.gptr(), nullptr);
    sendAll(t.client.get(), "more");
    EXPECT_EQ(s.get(), EOF);
    EXPECT_TRUE(s.eof());
    // Output still works once the stream's state is cleared.
    s.clear();
    s << "out" << std::flush;
    EXPECT_EQ(recvFrom(t.client.get(), 3), "out");
}

TEST(SockbufControl, ShutReadWriteDetachesBothAndShutsTheSocket) {
    SocketPair p;
    TestBuf b(p.take(), 3);
    b.shutdown(sockbuf::shut_readwrite);
    EXPECT_EQ(b.gptr(), nullptr);
    EXPECT_EQ(b.pptr(), nullptr);
    EXPECT_EQ(recvFrom(p.peer.get(), 1), "");
    EXPECT_EQ(::send(p.peer.get(), "x", 1, MSG_NOSIGNAL), -1);
    EXPECT_EQ(errno, EPIPE);

    // Unconnected: the first system call fails, so only the read side went.
    TestBuf fresh(AF_INET, sockbuf::sock_stream, 0, 3);
    expectSockerr([&] { fresh.shutdown(sockbuf::shut_readwrite); }, 10057, "sockbuf::shutdown(shuthow)");
    EXPECT_EQ(fresh.gptr(), nullptr);
    EXPECT_NE(fresh.pptr(), nullptr);
}

TEST(SockbufControl, HandOverLeavesTheSocketOpenAndTakingItBackClosesIt) {
    SocketPair p;
    const int fd = p.mine.get();
    {
        TestBuf b(p.take(), 3);
        EXPECT_NE(b.removesocketfromlist(), 0);
        b.sputn("flushed", 7);
    }
    EXPECT_TRUE(isOpen(fd));
    EXPECT_EQ(recvFrom(p.peer.get(), 7), "flushed");  // flushed all the same
    {
        TestBuf b(sockbuf::sockdesc(fd), 3);
        b.removesocketfromlist();
        b.addsockettolist();
    }
    EXPECT_FALSE(isOpen(fd));
}

// ---- streams ----

// A time-out part-way through a line: the piece already taken is stored and
// counted, and the rest of the line comes with the next call.
TEST(SockStream, GetlineCountsWhatItTookBeforeATimeout) {
    SocketPair p;
    TestBuf b(p.take(), 3);
    TestStream s(&b);
    b.recvtimeout(1);
    char line[32];
    sendAll(p.peer.get(), "one\npart");
    s.getline(line, sizeof line);
    EXPECT_EQ(s.gcount(), 4);
    EXPECT_EQ(socktest::errorOf([&] { s.getline(line, sizeof line); }), 10060);
    EXPECT_TRUE(s.bad());
    EXPECT_EQ(s.gcount(), 4);
    EXPECT_STREQ(line, "part");
    s.clear();
    sendAll(p.peer.get(), "ial\n");
    s.getline(line, sizeof line);
    EXPECT_TRUE(s.good());
    EXPECT_EQ(s.gcount(), 4);
    EXPECT_STREQ(line, "ial");
    // The peer closes: the last line ends the stream, then nothing is left.
    sendAll(p.peer.get(), "end");
    p.peer = Fd();
    s.getline(line, sizeof line);
    EXPECT_EQ(s.rdstate(), std::ios_base::eofbit);
    EXPECT_STREQ(line, "end");
    s.clear();
    s.getline(line, sizeof line);
    EXPECT_EQ(s.rdstate(), std::ios_base::eofbit | std::ios_base::failbit);
    EXPECT_EQ(s.gcount(), 0);
}

TEST(SockStream, LineEndManipulatorsSendAtOnce) {
    const struct {
        std::ostream& (*manip)(std::ostream&);
        const char* bytes;
    } cases[] = {{crlf, "\r\n"}, {lfcr, "\n\r"}};
    for (const auto& c : cases) {
        SocketPair p;
        TestBuf b(p.take(), 3);
        TestStream s(&b);
        s << "ok" << c.manip;
        EXPECT_EQ(recvNow(p.peer.get()), std::string("ok") + c.bytes);
    }
}

TEST(SockStream, FlushKeepsUnreadInputWhileOutputIsPending) {
    SocketPair p;
    TestBuf b(p.take(), 3);
    TestStream s(&b);
    sendAll(p.peer.get(), "line1\nline2\n");
    char line[16];
    ASSERT_TRUE(s.getline(line, sizeof line));
    EXPECT_STREQ(line, "line1");
    s << "out" << std::flush;
    EXPECT_EQ(recvNow(p.peer.get()), "out");
    s << "end" << std::endl;
    EXPECT_EQ(recvNow(p.peer.get()), "end\n");
    ASSERT_TRUE(s.getline(line, sizeof line));
    EXPECT_STREQ(line, "line2");
}

TEST(SockStream, GetlineCutsLongLinesWithoutFailing) {
    SocketPair p;
    TestBuf b(p.take(), 3);
    TestStream s(&b);
    sendAll(p.peer.get(), "0123456789\nx\n");
    p.peer.reset();
    char piece[5];
    std::vector<std::string> got;
    while (s.getline(piece, sizeof piece)) got.emplace_back(piece);
    EXPECT_EQ(got, (std::vector<std::string>{"0123", "4567", "89", "x"}));
}

TEST(SockStream, LargePayloadBothWays) {
    SocketPair p;
    TestBuf b(p.take(), 3);
    TestStream s(&b);
    std::string payload(70000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::thread echo([&] {
        const std::string got = recvFrom(p.peer.get(), payload.size());
        EXPECT_EQ(got, payload);
        sendAll(p.peer.get(), got);
    });
    s.write(payload.data(), static_cast<std::streamsize>(payload.size()));
    s.flush();
    std::string back(payload.size(), '\0');
    s.read(back.data(), static_cast<std::streamsize>(back.size()));
    echo.join();
    EXPECT_EQ(back, payload);
}

// ---- destruction ----

TEST(SockbufDestructor, FailedFlushThrowsAndStillCloses) {
    SocketPair p;
    const int fd = p.mine.get();
    int err = 0;
    try {
        TestBuf b(p.take(), 3);
        b.sputn("pending", 7);
        p.peer.reset();
    } catch (const sockerr& e) {
        err = e.serrno();
    }
    EXPECT_EQ(err, 10032);
    EXPECT_FALSE(isOpen(fd));
}

TEST(SockbufDestructor, SwallowsItsFailureWhileAnotherExceptionUnwinds) {
    SocketPair p;
    const int fd = p.mine.get();
    try {
        TestBuf b(p.take(), 3);
        b.sputn("pending", 7);
        p.peer.reset();
        throw std::runtime_error("first");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_FALSE(isOpen(fd));
}

// ---- cancellation ----

// Joins a thread that is to end as cancelled: 0 when it did; 3 when it ended
// some other way; 9 when it is still running after 30 s (a wait the
// cancellation did not end; bounded, to fail instead of hanging).
int joinCancelled(pthread_t thread) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 30;
    void* result = nullptr;
    if (pthread_timedjoin_np(thread, &result, &deadline) != 0) return 9;
    return result == PTHREAD_CANCELED ? 0 : 3;
}

// Runs `body` on a thread of its own, cancels the thread once `ready` holds
// and joins it: joinCancelled's result, or 4 when it never got ready
// (bounded too).
int cancelWhenReady(const std::function<void()>& body, const std::function<bool()>& ready) {
    const auto run = [](void* f) -> void* {
        (*static_cast<const std::function<void()>*>(f))();
        return nullptr;
    };
    pthread_t thread;
    if (pthread_create(&thread, nullptr, run, const_cast<std::function<void()>*>(&body)) != 0)
        return 2;
    bool got = false;
    for (int i = 0; i < 10000 && !(got = ready()); ++i) std::this_thread::sleep_for(1ms);
    pthread_cancel(thread);
    const int status = joinCancelled(thread);
    return got ? status : 4;
}

// Bytes queued on a socket that no receive has taken yet.
int unread(int fd) {
    int n = -1;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// A thread cancelled while a read or a flush blocks it ends as cancelled:
// a read that keeps a failure for the next read must not keep the thread's
// unwinding, with bytes in hand or without (the process would abort), and
// no wait of the system layer below may stop it (a readiness wait, a handle
// device's read). Each row runs in a child process, so that an abort fails
// the row, not the suite. The thread is cancelled once it holds what the
// row says; its next blocking call is where the cancellation takes it.
TEST(SockbufCancelDeathTest, ACancelledThreadEndsAsCancelled) {
#ifndef __GLIBCXX__
    GTEST_SKIP()
        << "with libc++ and LLVM's libunwind, cancelling any thread with C++ frames crashes";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::atomic<bool> started{false};
    const auto onceStarted = [&] { return started.load(); };
    char buf[32];
    // A block read of 10 bytes, cancelled once it is under way.
    const auto blockRead = [&](TestBuf& b) {
        return cancelWhenReady(
            [&] {
                started = true;
                b.sgetn(buf, 10);
            },
            onceStarted);
    };
    // A buffer destroyed while it writes out what the peer does not take:
    // the socket goes with the thread, unless it was handed over, when it
    // stays open for its new owner.
    const auto flushingDestructor = [&](bool handOver) {
        SocketPair p;
        fillSendSide(p.mine.get());
        const int fd = p.mine.get();
        const int status = cancelWhenReady(
            [&] {
                TestBuf b(p.take(), 2);
                if (handOver) b.removesocketfromlist();
                b.sputn("pending", 7);
                started = true;
            },
            onceStarted);
        const Fd left(isOpen(fd) ? fd : -1);
        return status == 0 && (left.get() >= 0) != handOver ? 6 : status;
    };
    const struct {
        const char* name;
        std::function<int()> run;
    } cases[] = {
        {"block read, nothing in hand",
         [&] {
             SocketPair p;
             TestBuf b(p.take(), 3);
             return blockRead(b);
         }},
        {"block read with a receive time-out, waiting for the socket to be ready",
         [&] {
             SocketPair p;
             TestBuf b(p.take(), 3);
             b.recvtimeout(60);
             return blockRead(b);
         }},
        {"handle device's block read of a pipe nobody writes",
         [&] {
             int fds[2];
             if (::pipe(fds) != 0) return 2;
             readHandBuf b(static_cast<unsigned long>(fds[0]));
             return cancelWhenReady(
                 [&] {
                     started = true;
                     b.sgetn(buf, 10);
                 },
                 onceStarted);
         }},
        {"block read, hello in hand",
         [&] {
             SocketPair p;
             TestBuf b(p.take(), 3);
             sendAll(p.peer.get(), "hello");
             return cancelWhenReady([&] { b.sgetn(buf, 10); }, [&] { return unread(b.fd()) == 0; });
         }},
        {"datagram block read, ello from the region in hand",
         [&] {
             SocketPair p(SOCK_DGRAM);
             TestBuf b(p.take(), 3);
             sendAll(p.peer.get(), "hello");
             if (b.sbumpc() != 'h') return 5;
             return blockRead(b);
         }},
        {"getline, hel in hand, on a stream that throws nothing",
         [&] {
             SocketPair p;
             TestBuf b(p.take(), 3);
             TestStream s(&b);
             s.exceptions(std::ios_base::goodbit);  // a failure would only set badbit
             sendAll(p.peer.get(), "hel");
             return cancelWhenReady([&] { s.getline(buf, sizeof buf); },
                                    [&] { return unread(b.fd()) == 0; });
         }},
        {"destructor writing out what the peer does not take",
         [&] { return flushingDestructor(false); }},
        {"destructor writing out what the peer does not take, the socket handed over",
         [&] { return flushingDestructor(true); }},
        {"handle device's block write to a full pipe",
         [&] {
             int fds[2];
             if (::pipe2(fds, O_CLOEXEC) != 0) return 2;
             const Fd reader(fds[0]);
             fillPipe(fds[1]);
             writeHandBuf b(static_cast<unsigned long>(fds[1]));
             // Larger than the area: it goes straight to the device, so the
             // destructor has nothing left to write to the full pipe.
             const std::string block(16384, 'x');
             return cancelWhenReady(
                 [&] {
                     started = true;
                     b.sputn(block.data(), static_cast<std::streamsize>(block.size()));
                 },
                 onceStarted);
         }},
        {"DosSleep of 10 s",
         [&] {
             return cancelWhenReady(
                 [&] {
                     started = true;
                     DosSleep(10000);
                 },
                 onceStarted);
         }},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(std::_Exit(c.run()), ::testing::ExitedWithCode(0), "") << c.name;
    }
}

// The descriptors open in this process, but the one the listing reads.
std::set<int> openFdSet() {
    std::set<int> fds;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d)) {
            const int fd = std::atoi(e->d_name);
            if (e->d_name[0] != '.' && fd != ::dirfd(d)) fds.insert(fd);
        }
        ::closedir(d);
    }
    return fds;
}

// Called by a row's body once its object is built: notes what the object
// owns (what the thread opened, and the descriptors `handed` to it), then
// cancels the thread. Deferred, the cancellation waits for a cancellation
// point: in the object's destruction, or after it.
using Built = std::function<void(std::vector<int> handed)>;

// Runs `body` on a thread of its own, then a cancellation point. 0 when the
// thread ended as cancelled, in the destruction when `inDestructor` says so
// and otherwise after it, with every descriptor the object owned closed;
// else joinCancelled's failure, 8 when the object owned no descriptor, 7
// when one stayed open, 5 when the cancellation acted elsewhere.
int destroyedCancelled(const std::function<void(const Built&)>& body, bool inDestructor) {
    struct Run {
        const std::function<void(const Built&)>& body;
        std::set<int> owned;
        bool pastScope;
    } run{body, {}, false};
    const auto thread = [](void* arg) -> void* {
        Run& r = *static_cast<Run*>(arg);
        const std::set<int> before = openFdSet();
        r.body([&](std::vector<int> handed) {
            for (const int fd : openFdSet())
                if (!before.count(fd)) r.owned.insert(fd);
            r.owned.insert(handed.begin(), handed.end());
            pthread_cancel(pthread_self());
        });
        r.pastScope = true;
        pthread_testcancel();
        return nullptr;
    };
    pthread_t t;
    if (pthread_create(&t, nullptr, thread, &run) != 0) return 2;
    if (const int status = joinCancelled(t)) return status;
    if (run.owned.empty()) return 8;
    for (const int fd : run.owned)
        if (isOpen(fd)) return 7;
    return run.pastScope == inDestructor ? 5 : 0;
}

// A row for an object built from a pipe size alone, owning every end it
// opens; nothing to write, so the thread meets its cancellation after it.
template <class PipeOwner>
int pipesOfTheirOwn() {
    return destroyedCancelled(
        [](const Built& built) {
            PipeOwner owner(512);
            built({});
        },
        false);
}

// A thread whose cancellation is pending when an object that owns
// descriptors is destroyed: the object closes them all and the process goes
// on (the pipe streams' destructors are noexcept: a cancellation acting in
// a close would end it). The thread ends cancelled at its next cancellation
// point; a destructor's write of pending output stays one. Each row runs in
// a child process, so that an abort fails the row, not the suite.
TEST(DestructorCancelDeathTest, ClosesWhatItOwnsAndTheProcessGoesOn) {
#ifndef __GLIBCXX__
    GTEST_SKIP()
        << "with libc++ and LLVM's libunwind, cancelling any thread with C++ frames crashes";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Where the thread meets its cancellation.
    constexpr bool inDestructor = true, afterIt = false;
    const struct {
        const char* name;
        std::function<int()> run;
    } cases[] = {
        {"sockbuf, nothing to write",
         [] {
             SocketPair p;
             return destroyedCancelled(
                 [&](const Built& built) {
                     TestBuf b(p.take(), 3);
                     built({b.fd()});
                 },
                 afterIt);
         }},
        {"sockbuf, output pending that the peer would take",
         [] {
             SocketPair p;
             return destroyedCancelled(
                 [&](const Built& built) {
                     TestBuf b(p.take(), 3);
                     b.sputn("pending", 7);
                     built({b.fd()});
                 },
                 inDestructor);
         }},
        {"readHandBuf",
         [] {
             int fds[2];
             if (::pipe2(fds, O_CLOEXEC) != 0) return 2;
             const Fd writer(fds[1]);
             return destroyedCancelled(
                 [&](const Built& built) {
                     readHandBuf b(static_cast<unsigned long>(fds[0]));
                     built({fds[0]});
                 },
                 afterIt);
         }},
        {"ufromchildstream", pipesOfTheirOwn<ufromchildstream>},
        {"utochildstream", pipesOfTheirOwn<utochildstream>},
        {"uitochildstream", pipesOfTheirOwn<uitochildstream>},
        {"UPipePair", pipesOfTheirOwn<UPipePair>},
        {"RedirectHFile, its saved copy of the target",
         [] {
             int target[2], source[2];
             if (::pipe2(target, O_CLOEXEC) != 0 || ::pipe2(source, O_CLOEXEC) != 0) return 2;
             const Fd ends[] = {Fd(target[0]), Fd(target[1]), Fd(source[0]), Fd(source[1])};
             return destroyedCancelled(
                 [&](const Built& built) {
                     RedirectHFile r(static_cast<HFILE>(target[1]), static_cast<HFILE>(source[1]),
                                     false, false);
                     built({});
                 },
                 afterIt);
         }},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(std::_Exit(c.run()), ::testing::ExitedWithCode(0), "") << c.name;
    }
}

}  // namespace
