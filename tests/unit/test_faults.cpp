// Faults a well-behaved server never produces: a peer that resets the
// connection in the middle of a reply, a transfer or a body; a peer that
// half-closes; a server that stops answering; a storm of signals during
// blocking reads and writes; no descriptor left, also for the server loop's
// accept; a child that ends while it is written to. Scripted peers on loopback and socket pairs
// play them. Each test checks that the failure comes out as the library's exception, that what
// arrived before it is intact, and that no descriptor is left open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "counting_echo.h"
#include "doscalls.h"
#include "ftp.h"
#include "handdev.h"
#include "handtest.h"
#include "smtp.h"
#include "sockinet.h"
#include "upipe.h"

namespace {

using handtest::openDescriptors;

// ---- scripted peers ----

std::string pattern(std::size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    unsigned v = seed;
    for (char& c : s) {
        v = v * 1103515245u + 12345u;
        c = static_cast<char>(v >> 16);
    }
    return s;
}

void sendAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;  // the test under way reports what is missing
        done += static_cast<std::size_t>(n);
    }
}

// Closing with a zero linger time sends RST instead of FIN.
void resetClose(int fd) {
    const linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// Everything the peer sends until it closes or `max` bytes have come.
std::string receiveAll(int fd, std::size_t max = static_cast<std::size_t>(-1)) {
    std::string all;
    char block[65536];
    while (all.size() < max) {
        const std::size_t want = std::min(sizeof block, max - all.size());
        const ssize_t n = ::recv(fd, block, want, 0);
        if (n <= 0) break;
        all.append(block, static_cast<std::size_t>(n));
    }
    return all;
}

// One line, CR LF stripped.
std::string receiveLine(int fd) {
    std::string line;
    char c;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// A TCP listener on 127.0.0.1 at a port the system picks.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 ||
            ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            throw std::runtime_error("listener");
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return port_; }
    int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int fd_ = -1;
    int port_ = 0;
};

bool connectSocket(int fd, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!connectSocket(fd, port)) throw std::runtime_error("connect");
    return fd;
}

// A client connection through the library and the server's end of it.
struct Connection {
    Listener listener;
    std::unique_ptr<sockinetbuf> client;
    int server = -1;

    Connection() {
        client = std::make_unique<sockinetbuf>(sockbuf::sock_stream, 0, 3);
        client->connect("127.0.0.1", listener.port());
        server = listener.accept();
    }
    ~Connection() {
        destroyClient();
        if (server >= 0) ::close(server);
    }
    // A buffer whose flush fails reports it from its destructor.
    void destroyClient() {
        try {
            client.reset();
        } catch (const sockerr&) {
        }
    }
};

// A stream over a buffer owned by the test.
class Over : public iosockinet {
public:
    explicit Over(sockinetbuf* b) { init(b); }
};

template <class F>
int sockerrOf(F&& f) {
    try {
        f();
    } catch (const sockerr& e) {
        EXPECT_STRNE(e.errstr(), "");
        return e.serrno();
    }
    return 0;
}

// ---- a peer that resets ----

TEST(PeerReset, InTheMiddleOfAReply) {
    const int open = openDescriptors();
    {
        Listener l;
        std::ostringstream echo;
        ftp::ftpbuf fb(sockbuf::sockdesc(connectTo(l.port())), &echo);
        const int server = l.accept();
        const std::string said = "220-first line\r\n220-second li";
        sendAll(server, said);
        resetClose(server);

        EXPECT_EQ(sockerrOf([&] { fb.get_response(); }), 10054);
        EXPECT_EQ(said.compare(0, echo.str().size(), echo.str()), 0) << echo.str();
    }
    EXPECT_EQ(openDescriptors(), open);
}

TEST(PeerReset, InTheMiddleOfATransfer) {
    const int open = openDescriptors();
    {
        Connection c;
        const std::string sent = pattern(300000);
        std::thread peer([&] {
            sendAll(c.server, sent);
            resetClose(c.server);
            c.server = -1;
        });
        Over in(c.client.get());
        std::string got;
        char block[10000];
        // A read that meets the reset with bytes in hand ends short with
        // them; the next read throws the reset.
        const int err = sockerrOf([&] {
            do {
                in.clear();
                in.read(block, sizeof block);
                got.append(block, static_cast<std::size_t>(in.gcount()));
            } while (in.gcount() > 0);
        });
        peer.join();
        EXPECT_EQ(err, 10054);
        EXPECT_LE(got.size(), sent.size());
        EXPECT_TRUE(sent.compare(0, got.size(), got) == 0) << "bytes before the reset differ";
    }
    EXPECT_EQ(openDescriptors(), open);
}

// The FTP client's data connection, reset by the server while a listing
// comes in: the listing so far is intact, the failure is the reset, and the
// data listener and connection are closed on the way out.
TEST(PeerReset, InTheMiddleOfAnFtpDataTransfer) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || !::gethostbyname(host))
        GTEST_SKIP() << "the local host name does not resolve: no address for PORT";
    const int open = openDescriptors();
    const std::string listing = pattern(200000, 3);
    {
        Listener l;
        std::ostringstream out;
        ftp::ftpbuf fb(sockbuf::sockdesc(connectTo(l.port())), &out);
        const int control = l.accept();
        std::thread server([&] {
            const std::string port = receiveLine(control);  // PORT h1,h2,h3,h4,p1,p2
            sendAll(control, "200 PORT ok\r\n");
            receiveLine(control);  // LIST
            sendAll(control, "150 listing follows\r\n");
            int p1 = 0, p2 = 0;
            const std::size_t comma = port.rfind(',', port.rfind(',') - 1);
            std::sscanf(port.c_str() + comma, ",%d,%d", &p1, &p2);
            const int data = connectTo(p1 * 256 + p2);
            sendAll(data, listing);
            resetClose(data);
            ::close(control);
        });
        EXPECT_EQ(sockerrOf([&] { fb.list(nullptr, 0); }), 10054);
        server.join();
        const std::string got =
            out.str().substr(std::strlen("200 PORT ok\r\n150 listing follows\r\n"));
        EXPECT_LE(got.size(), listing.size());
        EXPECT_TRUE(listing.compare(0, got.size(), got) == 0) << "listing before the reset differs";
    }
    EXPECT_EQ(openDescriptors(), open);
}

// A client sending a long body to a server that resets after part of it:
// the send fails with the reset (or the broken pipe after it), never with
// SIGPIPE, and the buffer closes its socket even though its last flush fails.
TEST(PeerReset, InTheMiddleOfABody) {
    const int open = openDescriptors();
    {
        Connection c;
        std::thread peer([&] {
            receiveAll(c.server, 100000);
            resetClose(c.server);
            c.server = -1;
        });
        const std::string body = pattern(1 << 20);
        const int err = sockerrOf([&] {
            for (int i = 0; i < 64; ++i)
                c.client->sputn(body.data(), static_cast<int>(body.size()));
        });
        peer.join();
        EXPECT_TRUE(err == 10054 || err == 10032) << err;
        c.destroyClient();
    }
    EXPECT_EQ(openDescriptors(), open);
}

// ---- a peer that half-closes ----

TEST(HalfClose, PeerEndsItsSideAndStillReads) {
    Connection c;
    Over s(c.client.get());
    sendAll(c.server, "first\r\nlast without end");
    ::shutdown(c.server, SHUT_WR);

    char line[64];
    ASSERT_TRUE(s.getline(line, sizeof line));
    EXPECT_STREQ(line, "first\r");
    s.getline(line, sizeof line);
    EXPECT_STREQ(line, "last without end");
    EXPECT_TRUE(s.eof());
    s.getline(line, sizeof line);
    EXPECT_TRUE(s.fail());

    // The other direction is still open: a long answer arrives whole.
    s.clear();
    const std::string answer = pattern(100000);
    std::future<std::string> heard =
        std::async(std::launch::async, [&] { return receiveAll(c.server); });
    s.write(answer.data(), static_cast<std::streamsize>(answer.size()));
    s << std::flush;
    EXPECT_TRUE(s.good());
    c.client->shutdown(sockbuf::shut_write);
    EXPECT_TRUE(heard.get() == answer);
}

TEST(HalfClose, ClientEndsItsSideAndStillReads) {
    Connection c;
    Over s(c.client.get());
    s << "request\r\n" << std::flush;
    c.client->shutdown(sockbuf::shut_write);
    EXPECT_EQ(receiveAll(c.server), "request\r\n");  // the end of the request
    sendAll(c.server, "reply\r\n");
    ::close(c.server);
    c.server = -1;

    char line[64];
    ASSERT_TRUE(s.getline(line, sizeof line));
    EXPECT_STREQ(line, "reply\r");
    EXPECT_FALSE(s.getline(line, sizeof line));
}

// ---- a server that stops answering ----

TEST(Silence, ReceiveTimeOut) {
    Connection c;
    sendAll(c.server, "220 partial");
    c.client->recvtimeout(1);
    Over s(c.client.get());
    char line[64];
    EXPECT_EQ(sockerrOf([&] { s.getline(line, sizeof line); }), 10060);
    // What came before the silence is the caller's; the stream goes on.
    EXPECT_EQ(s.gcount(), 11);
    EXPECT_EQ(std::string(line, 11), "220 partial");
    s.clear();
    sendAll(c.server, " more\r\n");
    ASSERT_TRUE(s.getline(line, sizeof line));
    EXPECT_STREQ(line, " more\r");
}

TEST(Silence, SendTimeOut) {
    const int open = openDescriptors();
    {
        Connection c;  // the server never reads
        c.client->sendtimeout(1);
        const std::string block = pattern(1 << 20);
        EXPECT_EQ(sockerrOf([&] {
                      for (int i = 0; i < 256; ++i)
                          c.client->sputn(block.data(), static_cast<int>(block.size()));
                  }),
                  10060);
        c.destroyClient();  // its flush times out too; the socket is closed all the same
    }
    EXPECT_EQ(openDescriptors(), open);
}

// The FTP client sets no time-out: a silent server holds get_response until
// the server goes, and then it returns, with no reply read.
TEST(Silence, FtpReplyWithoutTimeOutEndsWhenTheServerGoes) {
    Listener l;
    std::ostringstream echo;
    ftp::ftpbuf fb(sockbuf::sockdesc(connectTo(l.port())), &echo);
    const int server = l.accept();
    auto reply = std::async(std::launch::async, [&] { return fb.get_response(); });
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    ::close(server);
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "still waiting";
    EXPECT_EQ(reply.get(), ftp::rca_error);
    EXPECT_EQ(echo.str(), "");
}

// ---- a storm of signals ----

std::atomic<long> signalsTaken{0};
extern "C" void countSignal(int) { signalsTaken.fetch_add(1, std::memory_order_relaxed); }

// SIGUSR1 handled with the given flags for the life of the object.
class SignalHandler {
public:
    explicit SignalHandler(int flags) {
        struct sigaction sa {};
        sa.sa_handler = countSignal;
        sa.sa_flags = flags;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGUSR1, &sa, &old_);
    }
    ~SignalHandler() { ::sigaction(SIGUSR1, &old_, nullptr); }

private:
    struct sigaction old_ {};
};

// Sends SIGUSR1 to the given threads, over and over, while any of them is
// still working; started says that the first round has gone out.
class Storm {
public:
    Storm(std::vector<pthread_t> targets, const std::atomic<int>& working,
          std::atomic<bool>& started)
        : thread_([targets = std::move(targets), &working, &started] {
              do {
                  for (pthread_t t : targets) ::pthread_kill(t, SIGUSR1);
                  started = true;
                  std::this_thread::sleep_for(std::chrono::microseconds(50));
              } while (working.load() > 0);
          }) {}
    ~Storm() { thread_.join(); }

private:
    std::thread thread_;
};

// Writes on one thread and reads on another, each through its own calls,
// under a storm aimed at both from before the first byte to after the last;
// returns what was read. The threads are joined only after the storm has
// ended, so no signal goes to a thread that is gone.
std::string underStorm(const std::function<void()>& write,
                       const std::function<std::string()>& read) {
    std::promise<pthread_t> writerId, readerId;
    std::atomic<int> working{2};
    std::atomic<bool> started{false};
    std::string got;
    auto afterStart = [&] {
        while (!started) std::this_thread::yield();
    };
    std::thread writer([&] {
        writerId.set_value(::pthread_self());
        afterStart();
        write();
        --working;
    });
    std::thread reader([&] {
        readerId.set_value(::pthread_self());
        afterStart();
        got = read();
        --working;
    });
    { Storm storm({writerId.get_future().get(), readerId.get_future().get()}, working, started); }
    writer.join();
    reader.join();
    return got;
}

constexpr std::size_t stormBytes = 8u << 20;

// Handlers installed with SA_RESTART, as signal() installs them: blocking
// socket calls are restarted, and the buffered streams lose nothing.
TEST(SignalStorm, BufferedSocketStreamsKeepEveryByte) {
    SignalHandler h(SA_RESTART);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const std::string data = pattern(stormBytes);
    const long before = signalsTaken.load();
    const std::string got = underStorm(
        [&] {
            biosockinet out{sockbuf::sockdesc(sv[0])};
            // Odd sizes, so that data goes both through the area and past it.
            for (std::size_t at = 0, n = 1; at < data.size(); at += n, n = n * 3 % 20011 + 1)
                out.write(data.data() + at,
                          static_cast<std::streamsize>(std::min(n, data.size() - at)));
            out << std::flush;
        },
        [&] {
            biosockinet in{sockbuf::sockdesc(sv[1])};
            std::string all;
            char block[7919];
            while (in.read(block, sizeof block) || in.gcount() > 0)
                all.append(block, static_cast<std::size_t>(in.gcount()));
            return all;
        });
    EXPECT_GT(signalsTaken.load(), before);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "bytes lost or reordered";
}

// Without SA_RESTART the calls are interrupted: the direct transfers and the
// handle devices make them again, and lose nothing.
TEST(SignalStorm, DirectSocketTransfersRetryInterruptedCalls) {
    SignalHandler h(0);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const std::string data = pattern(stormBytes, 11);
    const long before = signalsTaken.load();
    const std::string got = underStorm(
        [&] {
            sockinetbuf out(sockbuf::sockdesc(sv[0]), 3);
            for (std::size_t at = 0; at < data.size(); at += 65536)
                out.write(data.data() + at,
                          static_cast<int>(std::min<std::size_t>(65536, data.size() - at)));
        },
        [&] {
            sockinetbuf in(sockbuf::sockdesc(sv[1]), 3);
            std::string all;
            char block[10007];
            for (int n; (n = in.read(block, sizeof block)) > 0;)
                all.append(block, static_cast<std::size_t>(n));
            return all;
        });
    EXPECT_GT(signalsTaken.load(), before);
    EXPECT_TRUE(got == data) << "bytes lost or reordered";
}

TEST(SignalStorm, PipeBuffersRetryInterruptedCalls) {
    SignalHandler h(0);
    UPipePair pipe(4096);
    pipe.dontCloseRead();
    pipe.dontCloseWrite();
    const std::string data = pattern(stormBytes, 13);
    const long before = signalsTaken.load();
    const std::string got = underStorm(
        [&] {
            writeHandBuf out(pipe.writeHand());
            for (std::size_t at = 0, n = 1; at < data.size(); at += n, n = n * 5 % 30011 + 1)
                out.sputn(data.data() + at, static_cast<int>(std::min(n, data.size() - at)));
        },
        [&] {
            readHandBuf in(pipe.readHand());
            std::string all;
            char block[6007];
            for (int n; (n = in.sgetn(block, sizeof block)) > 0;)
                all.append(block, static_cast<std::size_t>(n));
            return all;
        });
    EXPECT_GT(signalsTaken.load(), before);
    EXPECT_TRUE(got == data) << "bytes lost or reordered";
}

// ---- no descriptor left ----

// Runs `body` in a forked child; its result is the child's report, "" for
// success. The child ends with _exit, so nothing of the parent's runs twice.
std::string inChild(const std::function<std::string()>& body) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return "pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        std::string what;
        try {
            what = body();
        } catch (const std::exception& e) {
            what = std::string("unexpected exception: ") + e.what();
        }
        if (!what.empty() && ::write(report[1], what.data(), what.size()) < 0) _exit(3);
        _exit(what.empty() ? 0 : 1);
    }
    ::close(report[1]);
    std::string what;
    char block[512];
    for (ssize_t n; (n = ::read(report[0], block, sizeof block)) > 0;)
        what.append(block, static_cast<std::size_t>(n));
    ::close(report[0]);
    const int status = handtest::waitChild(pid);
    if (status != 0 && what.empty()) what = "child ended with status " + std::to_string(status);
    return what;
}

// Lowers the limit so that only `spare` more descriptors can be opened.
void leaveSpare(int spare) {
    int highest = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') highest = std::max(highest, std::atoi(e->d_name));
        ::closedir(d);
    }
    // The directory's own descriptor was counted as open; it is closed now.
    const rlimit r{static_cast<rlim_t>(highest + spare), static_cast<rlim_t>(highest + spare)};
    ::setrlimit(RLIMIT_NOFILE, &r);
}

// Open descriptors, counted without opening one: with none left to spare,
// listing /proc/self/fd is not possible.
int probeOpen() {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    int n = 0;
    for (int fd = 0; fd < static_cast<int>(std::min<rlim_t>(r.rlim_cur, 65536)); ++fd)
        if (::fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

#define REPORT_UNLESS(cond, text)                                                           \
    do {                                                                                    \
        if (!(cond)) return std::string(text) + " (line " + std::to_string(__LINE__) + ")"; \
    } while (0)

template <class E, class F>
std::string failsWith(F&& f, unsigned long id, const char* what) {
    try {
        f();
    } catch (const E& e) {
        if (e.errorId() == id) return "";
        return std::string(what) + ": error " + std::to_string(e.errorId()) + " " + e.text();
    }
    return std::string(what) + ": no failure";
}

// The sanitizers check an object's type by reading its memory through a pipe
// the first time they meet the type; with no descriptor left they cannot, and
// report a false error. So each kind of failure is met once while
// descriptors are free.
void meetEveryFailureOnce() {
    { sockinetbuf s(sockbuf::sock_stream, 0, 3); }
    failsWith<sockerr>([] { sockinetbuf s(sockbuf::sockdesc(-1), 3); }, 10009, "");
    failsWith<sockerr>([] { biosockinet s(static_cast<sockbuf::type>(12345)); }, 10022, "");
    failsWith<IAccessError>([] { UPipePair::noinherit(~0ul); }, EBADF, "");
    DosInjectFault(dosfault_dup, 0, EMFILE);
    failsWith<IException>([] { ufromchildstream s("true", 4096); }, EMFILE, "");
    DosInjectFault(dosfault_none, 0, 0);
}

// With every descriptor taken, each call that needs one fails with "too many
// open files" and leaves nothing behind; once descriptors are free again the
// same calls work, the connection that waited meanwhile included.
TEST(OutOfDescriptors, EveryCallFailsClearlyAndNothingLeaks) {
    handtest::TempDir dir;
    dir.script("ok.COM", "echo ok");
    const std::string program = dir.file("ok");
    const std::string report = inChild([&program]() -> std::string {
        meetEveryFailureOnce();
        // The child's output read once as well, for the same reason.
        const auto runProgram = [&program]() -> std::string {
            ufromchildstream s(program.c_str(), 4096);
            REPORT_UNLESS(s.get() == 'o' && s.get() == 'k', "the child's output was lost");
            REPORT_UNLESS(handtest::waitChild(IProcessId(s).processId()) == 0, "the child failed");
            return "";
        };
        if (const std::string r = runProgram(); !r.empty()) return r;
        sockinetbuf server(sockbuf::sock_stream, 0, 3);
        server.bind(0x7F000001ul, 0);
        server.listen();
        const int waiting = connectTo(server.localport());
        const int open = probeOpen();
        leaveSpare(8);

        std::vector<std::unique_ptr<sockinetbuf>> held;
        try {
            for (;;) held.push_back(std::make_unique<sockinetbuf>(sockbuf::sock_stream, 0, 3));
        } catch (const sockerr& e) {
            REPORT_UNLESS(e.serrno() == 10024, "socket: error " + std::to_string(e.serrno()));
            REPORT_UNLESS(std::strstr(e.errstr(), "Too many open files"), e.errstr());
        }
        REPORT_UNLESS(!held.empty(), "no socket could be made below the limit");
        const int full = probeOpen();

        std::string r;
        if (!(r = failsWith<sockerr>([&] { server.accept(); }, 10024, "accept")).empty()) return r;
        if (!(r = failsWith<sockerr>([] { biosockinet s(sockbuf::sock_stream); }, 10024, "stream"))
                 .empty())
            return r;
        if (!(r = failsWith<IAccessError>([] { UPipePair p(4096); }, EMFILE, "pipe")).empty())
            return r;
        if (!(r = failsWith<IAccessError>([] { ufromchildstream s("true", 4096); }, EMFILE,
                                          "child stream"))
                 .empty())
            return r;
        REPORT_UNLESS(probeOpen() == full, "a failed call left a descriptor open");

        // Room for a pipe pair is all a child's start needs: the child gets
        // its end in the start itself.
        held.pop_back();
        held.pop_back();
        if (const std::string r = runProgram(); !r.empty()) return r;
        // A command that names no program file fails for that reason alone.
        try {
            ufromchildstream s("true", 4096);
            return std::string("a child started without its program file");
        } catch (const IException& e) {
            REPORT_UNLESS(e.errorId() == ENOENT, std::string("child start: ") + e.text());
        }
        REPORT_UNLESS(probeOpen() == full - 2, "a failed start left a descriptor open");

        held.clear();
        REPORT_UNLESS(probeOpen() == open, "sockets not closed");
        {
            sockinetbuf conn(server.accept(), 3);
            REPORT_UNLESS(conn.is_open(), "the waiting connection was lost");
        }
        ::close(waiting);
        REPORT_UNLESS(probeOpen() == open - 1, "descriptors left after recovery");
        return "";
    });
    EXPECT_EQ(report, "");
}

// ---- the server loop after a failed accept ----

// The library's echo server on a port the system picks, its loop on a thread
// of its own. Going, it stops the loop (a shut listening socket makes the
// waiting accept fail) and waits for every client it took to be finished.
class EchoLoop {
public:
    // The loop's first `failing` accepts fail with the socket error `serrno`.
    explicit EchoLoop(int failing = 0, int serrno = 0) {
        server.failAccepts(failing, serrno);
        thread_ = std::thread([this] {
            try {
                server.serve_clients_on_thread(0);
            } catch (const sockerr& e) {
                error = e.serrno();
            }
        });
    }
    ~EchoLoop() {
        ::shutdown(server.fd(), SHUT_RDWR);
        thread_.join();
        EXPECT_TRUE(server.waitAllFinished(std::chrono::seconds(20)));
    }
    EchoLoop(const EchoLoop&) = delete;
    EchoLoop& operator=(const EchoLoop&) = delete;

    pthread_t handle() { return thread_.native_handle(); }
    // A new client once the loop accepts; -1 when it does not.
    int firstClient() {
        for (int i = 0; i < 2000 && error == 0; ++i) {
            if (const int port = server.localport()) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (connectSocket(fd, port)) return fd;
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    int port() { return server.localport(); }

    CountingEcho server;
    std::atomic<int> error{0};  // set when the loop has ended

private:
    std::thread thread_;
};

// Client descriptors, closed when the test ends, before the server goes.
struct Clients {
    std::vector<int> fds;
    int add(int fd) {
        fds.push_back(fd);
        return fd;
    }
    ~Clients() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

// One byte there and back: the server serves this client. Bounded.
bool echoes(int fd) {
    char c = 'e';
    if (fd < 0 || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 20000) == 1 && ::recv(fd, &c, 1, 0) == 1 && c == 'e';
}

// Counts the logged exceptions with one error number (the loop logs on its
// own thread).
class LoggedErrors {
public:
    explicit LoggedErrors(unsigned long id) : id_(id) { IException::setLogSink(&sink, this); }
    ~LoggedErrors() { IException::setLogSink(nullptr, nullptr); }
    LoggedErrors(const LoggedErrors&) = delete;
    LoggedErrors& operator=(const LoggedErrors&) = delete;

    int count() const { return count_.load(); }
    // Waits until n are logged, unless the loop has ended; bounded.
    bool waitFor(int n, const std::atomic<int>& loopError) const {
        for (int i = 0; i < 20000 && count() < n && loopError == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return count() >= n;
    }

private:
    static void sink(const IException& e, void* self) {
        auto* me = static_cast<LoggedErrors*>(self);
        if (e.errorId() == me->id_) ++me->count_;
    }
    const unsigned long id_;
    std::atomic<int> count_{0};
};

// No new descriptor can be made while it lives: the soft limit stands at the
// lowest free number.
class NoDescriptorLeft {
public:
    NoDescriptorLeft() {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        rlimit r = old_;
        r.rlim_cur = static_cast<rlim_t>(lowestFree());
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
    ~NoDescriptorLeft() { ::setrlimit(RLIMIT_NOFILE, &old_); }
    NoDescriptorLeft(const NoDescriptorLeft&) = delete;
    NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

    // Moves fd above the limit to come, so that closing it then frees no
    // number a new descriptor could take.
    static int parkHigh(int fd) {
        const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, lowestFree() + 64);
        ::close(fd);
        return high;
    }

private:
    static int lowestFree() {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(fd);
        return fd;
    }
    rlimit old_{};
};

// Descriptors run out while clients wait, one of them already reset: each
// accept fails with "too many open files", and the loop pauses and tries
// again instead of ending; once descriptors are free it serves the waiting
// client and new ones. (Linux hands out a reset connection that is still
// queued, so the reset client alone never makes an accept fail here.)
TEST(AcceptFailure, OutOfDescriptorsTheEchoServerWaitsAndServesOn) {
    meetEveryFailureOnce();
    const int open = openDescriptors();
    {
        LoggedErrors tooMany(10024);
        EchoLoop echo;
        Clients clients;
        ASSERT_TRUE(echoes(clients.add(echo.firstClient()))) << "loop error " << echo.error;
        const int spare = clients.add(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int waiting = clients.add(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int reset =
            NoDescriptorLeft::parkHigh(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(reset, 0);
        {
            NoDescriptorLeft limit;
            // An accept already waiting holds the number it will give: the
            // spare client takes it, if so, and the reset one must wait.
            ASSERT_TRUE(connectSocket(spare, echo.port()));
            ASSERT_TRUE(tooMany.waitFor(1, echo.error)) << "no accept failed";
            ASSERT_TRUE(connectSocket(reset, echo.port()));
            resetClose(reset);
            ASSERT_TRUE(connectSocket(waiting, echo.port()));
            const int before = tooMany.count();
            EXPECT_TRUE(tooMany.waitFor(before + 1, echo.error)) << "loop error " << echo.error;
        }
        EXPECT_EQ(echo.error, 0);
        EXPECT_TRUE(echoes(spare));
        EXPECT_TRUE(echoes(waiting));
        EXPECT_TRUE(echoes(clients.add(echo.firstClient())));
    }
    EXPECT_EQ(openDescriptors(), open);
}

// A signal that interrupts the waiting accept (its handler installed without
// SA_RESTART) does not end the server.
TEST(AcceptFailure, AnInterruptedAcceptIsTakenAgain) {
    SignalHandler h(0);
    LoggedErrors interrupted(10004);
    EchoLoop echo;
    Clients clients;
    ASSERT_TRUE(echoes(clients.add(echo.firstClient()))) << "loop error " << echo.error;
    {
        std::atomic<int> working{1};
        std::atomic<bool> started{false};
        Storm storm({echo.handle()}, working, started);
        EXPECT_TRUE(interrupted.waitFor(1, echo.error)) << "no accept was interrupted";
        working = 0;
    }
    EXPECT_EQ(echo.error, 0);
    EXPECT_TRUE(echoes(clients.add(echo.firstClient())));
}

std::mutex pauseMutex;
std::vector<ULONG> pausesTaken;

// Records the pauses asked of DosSleep while it lives.
class PauseRecorder {
public:
    PauseRecorder() {
        std::lock_guard<std::mutex> lock(pauseMutex);
        pausesTaken.clear();
        DosObserveSleep(&record);
    }
    ~PauseRecorder() { DosObserveSleep(nullptr); }
    PauseRecorder(const PauseRecorder&) = delete;
    PauseRecorder& operator=(const PauseRecorder&) = delete;

    std::vector<ULONG> pauses() const {
        std::lock_guard<std::mutex> lock(pauseMutex);
        return pausesTaken;
    }

private:
    static void record(ULONG ms) {
        std::lock_guard<std::mutex> lock(pauseMutex);
        pausesTaken.push_back(ms);
    }
};

// Accept failures that pass, put in the loop's way as the system's accept
// gives them: the loop takes an accept again, at once after a client that
// went before it was taken (10053) or a signal (10004), after a pause that
// doubles while it lasts after a shortage of descriptors (10024, 10023),
// buffers (10055) or memory (10012); then it serves a client.
TEST(AcceptFailure, PassingFailuresAreTakenAgain) {
    const struct {
        int serrno;
        int times;
        std::vector<ULONG> pauses;  // in milliseconds
    } cases[] = {
        {10053, 2, {}},   {10004, 1, {}},   {10024, 3, {10, 20, 40}},
        {10023, 1, {10}}, {10055, 1, {10}}, {10012, 1, {10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serrno);
        PauseRecorder recorder;
        EchoLoop echo(c.times, c.serrno);
        Clients clients;
        EXPECT_TRUE(echoes(clients.add(echo.firstClient()))) << "loop error " << echo.error;
        EXPECT_EQ(echo.error, 0);
        EXPECT_EQ(recorder.pauses(), c.pauses);
    }
}

// ---- hostile arguments ----

// Command arguments are C text, so a NUL ends one: nothing after it reaches
// the wire, whatever it holds. (Line ends inside an argument are refused
// outright: test_ftp and test_smtp show that.)
TEST(HostileArguments, NothingAfterANulGoesOut) {
    const std::string hidden("tester\0\r\nDELE x", 16);
    Listener l;
    std::string wire;
    {
        ftp::ftpbuf fb(sockbuf::sockdesc(connectTo(l.port())), nullptr);
        const int server = l.accept();
        std::thread peer([&] {
            wire = receiveLine(server) + "|";
            sendAll(server, "331 go on\r\n");
        });
        EXPECT_EQ(fb.user(hidden.c_str()), ftp::rca_posinter);
        peer.join();
        ::close(server);
    }
    {
        smtp::smtpbuf sb(nullptr, 0);  // without an echo stream no reply is read
        sb.connect("127.0.0.1", l.port());
        const int server = l.accept();
        sb.mail(hidden.c_str());
        sb.rcpt(hidden.c_str());
        sb.vrfy(hidden.c_str());
        ::shutdown(server, SHUT_WR);
        sb.quit();
        sb.shutdown(sockbuf::shut_write);
        wire += receiveAll(server);
        ::close(server);
    }
    EXPECT_EQ(wire,
              "USER tester|MAIL FROM:<tester>\r\nRCPT TO:<tester>\r\nVRFY tester\r\nQUIT\r\n");
}

// ---- a child that ends while written to ----

// The child takes part of a long transfer and ends: the write fails with the
// broken pipe, never SIGPIPE; the child got the part intact; nothing is left
// open once the stream is gone.
TEST(ChildEnds, WhileAStreamWritesToIt) {
    handtest::TempDir dir;
    const std::string got = dir.file("got");
    dir.script("part.COM", "exec head -c 100000 > '" + got + "'");
    const std::string data = pattern(4u << 20, 5);
    const int open = openDescriptors();
    {
        utochildstream to(dir.file("part").c_str(), 4096);
        const IProcessId id = to;
        try {
            to.write(data.data(), static_cast<std::streamsize>(data.size()));
            ADD_FAILURE() << "the whole transfer was taken";
        } catch (const IAccessError& e) {
            EXPECT_EQ(e.errorId(), static_cast<unsigned long>(EPIPE));
            EXPECT_STREQ(e.text(), "Can not write.");
        }
        EXPECT_EQ(handtest::waitChild(id.processId()), 0);
    }
    EXPECT_EQ(openDescriptors(), open);
    EXPECT_TRUE(handtest::readFile(got) == data.substr(0, 100000));
}

// A child that ends in the middle of its output: the reader gets all of it,
// then the end.
TEST(ChildEnds, WhileAStreamReadsFromIt) {
    handtest::TempDir dir;
    const std::string data = pattern(300000, 9);
    handtest::writeFile(dir.file("data"), data);
    dir.script("gen.COM", "head -c 250000 '" + dir.file("data") + "'; kill -9 $$");
    const int open = openDescriptors();
    {
        ufromchildstream from(dir.file("gen").c_str(), 4096);
        const IProcessId id = from;
        std::string all;
        char block[5000];
        while (from.read(block, sizeof block) || from.gcount() > 0)
            all.append(block, static_cast<std::size_t>(from.gcount()));
        EXPECT_TRUE(all == data.substr(0, 250000));
        EXPECT_EQ(handtest::waitChild(id.processId()), 128 + SIGKILL);
    }
    EXPECT_EQ(openDescriptors(), open);
}

}  // namespace
