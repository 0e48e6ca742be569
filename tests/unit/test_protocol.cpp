// The protocol buffer and stream, with a small protocol of the test's own.
//
// The ServerLoop tests bind any local address and well-known ports, so they
// run only in the private network namespace of the end-to-end tests
// (e2e_protocol_server); elsewhere they skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>

#include "protocol.h"
#include "socktest.h"

namespace {

using namespace std::chrono_literals;

static_assert(sizeof(protocol::p_name) == 1);
static_assert(protocol::nil == 0 && protocol::tcp == 1 && protocol::udp == 2);
static_assert(protocol::tcp == static_cast<int>(sockbuf::sock_stream));
static_assert(protocol::udp == static_cast<int>(sockbuf::sock_dgram));
static_assert(std::is_base_of_v<sockinetbuf, protocol::protocolbuf>);
static_assert(std::is_base_of_v<IThreadFn, protocol::protocolbuf::ProtocolThreadFn>);
static_assert(std::is_abstract_v<protocol::protocolbuf>);
static_assert(!std::is_copy_constructible_v<protocol::protocolbuf>);
static_assert(std::is_base_of_v<sockstream, protocol> &&
              std::is_base_of_v<std::iostream, protocol>);

// A protocol of the test's own, named after a service the tests can bind.
class TestProto : public protocol::protocolbuf {
public:
    TestProto(protocol::p_name pname, int proto) : protocolbuf(pname, proto) {}
    TestProto(const sockbuf::sockdesc& sd, protocol::p_name pname) : protocolbuf(sd, pname) {}

    const char* bindname() const override { return service; }
    const char* rfc_name() const override { return service; }
    const char* rfc_doc() const override { return "rfc-test"; }
    void serve_client_on_thread(sockbuf::sockdesc sd) override {
        if (onClient)
            onClient(*this, sd);
        else
            protocolbuf::serve_client_on_thread(sd);
    }

    using protocolbuf::line_ahead;
    int fd() const { return sock; }
    const char* service = "hostnames";  // 101/tcp, built in where the system lacks it
    std::function<void(TestProto&, sockbuf::sockdesc)> onClient;
};

class TestStream : public protocol {
public:
    TestStream() = default;
    void init(TestProto* b) {
        tp = b;
        protocol::init(b);
    }
    TestProto* rdbuf() { return tp; }
    TestProto* operator->() { return rdbuf(); }

private:
    TestProto* tp = nullptr;
};
using btest = BPSTREAM<TestProto, TestStream>;

using socktest::errorOf;

// A listener of the test's own on 127.0.0.1.
struct Listener {
    sockinetbuf buf{sockbuf::sock_stream, 0, 3};
    Listener() {
        buf.bind(0x7F000001UL, 0);
        buf.listen(5);
    }
    int port() const { return buf.localport(); }
};

bool inNamespace() { return std::getenv("SEQIO_NETNS") != nullptr; }

// Runs the server loop on a thread of its own until stop() shuts the
// listening socket, which makes the blocked accept fail.
class Loop {
public:
    Loop(TestProto& p, int portno) : proto(p) {
        thread = std::thread([this, portno] {
            try {
                proto.serve_clients_on_thread(portno);
            } catch (const sockerr& e) {
                error = e.serrno();
            }
        });
    }
    ~Loop() { stop(); }
    void stop() {
        if (!thread.joinable()) return;
        ::shutdown(proto.fd(), SHUT_RDWR);
        thread.join();
    }
    std::atomic<int> error{0};  // set when the loop has ended

private:
    TestProto& proto;
    std::thread thread;
};

// Connects to the loop once it listens (the bind and listen are its own).
void connectWhenListening(sockinetbuf& client, int port, const Loop& loop) {
    for (int i = 0; i < 2000 && loop.error == 0; ++i) {
        if (port != 0 && errorOf([&] { client.connect(0x7F000001UL, port); }) == 0) return;
        std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the server loop does not listen on port " << port << " (error " << loop.error << ")";
}

int boundPort(TestProto& p) {
    for (int i = 0; i < 2000 && p.localport() == 0; ++i) std::this_thread::sleep_for(10ms);
    return p.localport();
}

// Counts the clients served to the end, so that the test waits for them
// before its listening buffer goes.
struct Served {
    std::mutex mutex;
    std::condition_variable changed;
    int done = 0;
    int busy = 0;
    int mostBusy = 0;
    std::set<std::thread::id> threads;

    bool waitFor(auto pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 20s, pred);
    }
    // A client thread's whole service: close the connection and count it.
    void closeAndCount(sockbuf::sockdesc sd) {
        ::close(sd.sock);
        std::lock_guard<std::mutex> lock(mutex);
        ++done;
        changed.notify_all();
    }
};

}  // namespace

TEST(ProtocolBuf, TransportNames) {
    TestProto tcp(protocol::tcp, 0);
    EXPECT_STREQ(tcp.protocol_name(), "tcp");
    EXPECT_EQ(tcp.gettype(), sockbuf::sock_stream);
    TestProto udp(protocol::udp, 0);
    EXPECT_STREQ(udp.protocol_name(), "udp");
    EXPECT_EQ(udp.gettype(), sockbuf::sock_dgram);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ::close(sv[1]);
    TestProto nil(sockbuf::sockdesc(sv[0]), protocol::nil);
    ASSERT_NE(nil.protocol_name(), nullptr);
    EXPECT_STREQ(nil.protocol_name(), "");
    EXPECT_STREQ(nil.bindname(), "hostnames");
    EXPECT_STREQ(nil.rfc_doc(), "rfc-test");
    // A new socket of no type cannot be made.
    EXPECT_NE(errorOf([] { TestProto none(protocol::nil, 0); }), 0);
}

TEST(ProtocolBuf, ConnectWithoutTransportThrows10043) {
    struct Case {
        std::function<void(TestProto&)> connect;
        const char* signature;
    };
    const Case cases[] = {
        {[](TestProto& p) { p.connect(); }, "protocol::protocolbuf::connect()"},
        {[](TestProto& p) { p.connect(0x7F000001UL); },
         "protocol::protocolbuf::connect(unsigned long)"},
        {[](TestProto& p) { p.connect("127.0.0.1"); },
         "protocol::protocolbuf::connect(const char*)"},
        {[](TestProto& p) { p.connect("127.0.0.1", 9); },
         "protocol::protocolbuf::connect(const char*,int)"},
    };
    for (const Case& c : cases) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ::close(sv[1]);
        TestProto nil(sockbuf::sockdesc(sv[0]), protocol::nil);
        nil.service = "no-such-service";  // the throw comes before any lookup
        try {
            c.connect(nil);
            ADD_FAILURE() << c.signature;
        } catch (const sockerr& e) {
            EXPECT_EQ(e.serrno(), 10043);
            ASSERT_EQ(e.locationCount(), 1u);
            EXPECT_STREQ(e.locationAtIndex(0)->functionName(), c.signature);
            EXPECT_STREQ(e.locationAtIndex(0)->fileName(), "protocol.cpp");
        }
    }
}

TEST(ProtocolBuf, ConnectByPortNeedsNoService) {
    Listener l;
    TestProto p(protocol::tcp, 0);
    p.service = "no-such-service";
    EXPECT_EQ(errorOf([&] { p.connect("127.0.0.1"); }), 10049);
    p.connect("127.0.0.1", l.port());
    EXPECT_EQ(p.peerport(), l.port());
}

// A line whose end was already taken into the read-ahead segment (at the
// front of the region, behind the current bytes) is found there: nothing more
// is awaited. The receive time-out makes a wrong wait fail instead of hang.
TEST(ProtocolBuf, LineEndAlreadyReadAheadIsFound) {
    const std::string first = "220 " + std::string(94, 'a') + "\r\n";  // 100 bytes
    const std::string longer = "230-" + std::string(3992, 'b');        // fills the region
    struct Case {
        const char* how;
        // Leaves the line's start current and its end read ahead.
        std::function<void(TestProto&, int peer)> arrange;
        std::string line;
    };
    const Case cases[] = {
        {"mayberead into the consumed front",
         [&](TestProto& p, int peer) {
             ASSERT_EQ(::send(peer, (first + longer).data(), 4096, 0), 4096);
             ASSERT_EQ(p.line_ahead(), 100);
             char skip[100];
             ASSERT_EQ(p.sgetn(skip, 100), 100);
             ASSERT_EQ(::send(peer, "end\r\n", 5, 0), 5);
             p.mayberead();
             ASSERT_EQ(p.in_avail(), 3996);  // the rest of the region
             ASSERT_EQ(p.howmanyc(), 4001);  // and the line end read ahead
         },
         longer + "end\r\n"},
        {"a put-back character",
         [](TestProto& p, int peer) {
             ASSERT_EQ(::send(peer, "30 ok\r\n", 7, 0), 7);
             p.mayberead();
             ASSERT_EQ(p.in_avail(), 7);
             ASSERT_EQ(p.sputbackc('2'), '2');  // the 7 bytes become the read-ahead
             ASSERT_EQ(p.in_avail(), 1);
         },
         "230 ok\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        TestProto p(sockbuf::sockdesc(sv[0]), protocol::tcp);
        p.recvtimeout(1);
        c.arrange(p, sv[1]);
        int n = 0;
        EXPECT_EQ(errorOf([&] { n = p.line_ahead(); }), 0);
        EXPECT_EQ(n, static_cast<int>(c.line.size()));
        std::string got(static_cast<size_t>(std::max(n, 0)), '\0');
        EXPECT_EQ(p.sgetn(got.data(), n), n);
        EXPECT_EQ(got, c.line);
        ::close(sv[1]);
    }
}

TEST(ProtocolStream, DestroyingAStreamLeavesItsBufferOpen) {
    Listener l;
    TestProto p(protocol::tcp, 0);
    p.connect("127.0.0.1", l.port());
    sockinetbuf peer(l.buf.accept(), 3);
    {
        TestStream s;
        EXPECT_FALSE(s.good());  // nothing attached yet
        s.init(&p);
        EXPECT_TRUE(s.good());
        EXPECT_EQ(s.rdbuf(), &p);
        EXPECT_EQ(s->rfc_name(), std::string("hostnames"));
        s << "first" << std::endl;
    }
    EXPECT_EQ(p.is_open(), 1);
    p.sputn("second\n", 7);
    p.sync();
    char got[13];
    EXPECT_EQ(peer.sgetn(got, sizeof got), 13);  // what each wrote
    EXPECT_EQ(std::string(got, 13), "first\nsecond\n");
}

TEST(ProtocolStream, HoldingStreamWritesOutAndCloses) {
    Listener l;
    sockinetbuf* peer = nullptr;
    {
        btest b(protocol::tcp, 0);
        b->connect("127.0.0.1", l.port());
        peer = new sockinetbuf(l.buf.accept(), 3);
        b << "pending, never flushed";
    }
    char got[64];
    const int n = peer->sgetn(got, sizeof got);  // the end of the stream ends it
    EXPECT_EQ(std::string(got, n), "pending, never flushed");
    delete peer;
}

TEST(ProtocolStream, OverAnAcceptedConnectionWithClassicGetline) {
    Listener l;
    biosockinet client(sockbuf::sock_stream);
    client->connect("127.0.0.1", l.port());
    btest server(l.buf.accept(), protocol::tcp);
    const std::string longLine(300, 'a');
    client << longLine << "\nshort" << std::endl;
    char line[256];
    server.getline(line, 255);  // cut at 254 characters without failing
    EXPECT_TRUE(server.good());
    EXPECT_EQ(std::string(line), longLine.substr(0, 254));
    server.getline(line, 255);
    EXPECT_EQ(std::string(line), longLine.substr(254));
    server.getline(line, 255);
    EXPECT_STREQ(line, "short");
    server << "done" << std::endl;
    std::string reply;
    std::getline(client, reply);
    EXPECT_EQ(reply, "done");
}

// ---- the server loop ----

TEST(ServerLoop, PortRules) {
    if (!inNamespace()) GTEST_SKIP() << "runs in the private network namespace";
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    host[63] = '\0';
    struct Case {
        int portno;
        int port;  // 0: chosen by the system, and printed
    };
    for (const Case c : {Case{0, 0}, Case{1024, 0}, Case{1025, 1025}, Case{-1, 101}}) {
        SCOPED_TRACE(c.portno);
        Served served;
        TestProto p(protocol::tcp, 0);
        p.onClient = [&served](TestProto&, sockbuf::sockdesc sd) { served.closeAndCount(sd); };
        testing::internal::CaptureStdout();
        Loop loop(p, c.portno);
        const int port = c.port ? c.port : boundPort(p);
        TestProto client(protocol::tcp, 0);
        connectWhenListening(client, port, loop);
        EXPECT_EQ(p.localport(), port);
        // The client threads use the listening buffer: it must outlive them.
        EXPECT_TRUE(served.waitFor([&] { return served.done == 1; }));
        if (c.port == 0) {
            EXPECT_GT(port, 1024);
        }
        loop.stop();
        EXPECT_EQ(loop.error, 10022);  // accept on the shut socket ends the loop
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed,
                  c.port ? std::string()
                         : "Host: " + std::string(host) + "\nPort: " + std::to_string(port) + "\n");
    }
}

TEST(ServerLoop, ConnectsAndBindsByServiceName) {
    if (!inNamespace()) GTEST_SKIP() << "runs in the private network namespace";
    TestProto p(protocol::tcp, 0);
    p.service = "no-such-service";
    EXPECT_EQ(errorOf([&] { p.serve_clients(-1); }), 10049);  // through serve_clients
    Served served;
    TestProto server(protocol::tcp, 0);
    server.service = "discard";  // 9/tcp: the port rules used "hostnames" already
    server.onClient = [&served](TestProto&, sockbuf::sockdesc sd) { served.closeAndCount(sd); };
    Loop loop(server, -1);
    using Connect = std::function<void(TestProto&)>;
    for (const Connect& connect :
         {Connect([](TestProto& c) { c.connect(); }),
          Connect([](TestProto& c) { c.connect(0x7F000001UL); }),
          Connect([](TestProto& c) { c.connect("testhost.seqio.test"); })}) {
        TestProto client(protocol::tcp, 0);
        client.service = "discard";
        int error = 0;
        for (int i = 0;
             i < 2000 && loop.error == 0 && (error = errorOf([&] { connect(client); })) == 10061;
             ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(error, 0) << "loop error " << loop.error;
        EXPECT_EQ(client.peerport(), 9);
    }
    EXPECT_TRUE(served.waitFor([&] { return served.done == 3; }));
}

// Two clients are served at the same time, each on a thread of its own,
// while the loop goes on accepting.
TEST(ServerLoop, ClientsAreServedConcurrently) {
    if (!inNamespace()) GTEST_SKIP() << "runs in the private network namespace";
    Served served;
    TestProto server(protocol::tcp, 0);
    server.onClient = [&served](TestProto&, sockbuf::sockdesc sd) {
        sockinetbuf conn(sd, 3);
        {
            std::unique_lock<std::mutex> lock(served.mutex);
            served.threads.insert(std::this_thread::get_id());
            served.mostBusy = std::max(served.mostBusy, ++served.busy);
            served.changed.notify_all();
            // Both are inside at once, or this waits in vain.
            served.changed.wait_for(lock, 20s, [&] { return served.mostBusy >= 2; });
        }
        char c;
        while (conn.read(&c, 1) == 1) conn.write(&c, 1);
        std::lock_guard<std::mutex> lock(served.mutex);
        --served.busy;
        ++served.done;
        served.changed.notify_all();
    };
    // A port of its own: the one of the port rules may still be in TIME_WAIT.
    Loop loop(server, 1026);
    {
        biosockinet a(sockbuf::sock_stream), b(sockbuf::sock_stream);
        connectWhenListening(*a.rdbuf(), 1026, loop);
        connectWhenListening(*b.rdbuf(), 1026, loop);
        a << "from a" << std::endl;
        b << "from b" << std::endl;
        std::string got;
        std::getline(b, got);
        EXPECT_EQ(got, "from b");
        std::getline(a, got);
        EXPECT_EQ(got, "from a");
    }
    ASSERT_TRUE(served.waitFor([&] { return served.done == 2; }));
    loop.stop();
    EXPECT_EQ(served.mostBusy, 2);
    EXPECT_EQ(served.threads.size(), 2u);
    EXPECT_EQ(served.threads.count(std::this_thread::get_id()), 0u);
}

// The base serves nothing, but the connection is its to close: the client
// reads the end of the stream.
TEST(ServerLoop, BaseServeClientClosesTheConnection) {
    if (!inNamespace()) GTEST_SKIP() << "runs in the private network namespace";
    Served served;
    TestProto server(protocol::tcp, 0);
    server.onClient = [&served](TestProto& self, sockbuf::sockdesc sd) {
        self.protocolbuf::serve_client_on_thread(sd);
        std::lock_guard<std::mutex> lock(served.mutex);
        ++served.done;
        served.changed.notify_all();
    };
    Loop loop(server, 1027);
    TestProto client(protocol::tcp, 0);
    connectWhenListening(client, 1027, loop);
    client.recvtimeout(10);  // a connection left open fails the test instead of hanging it
    char c;
    int n = -1;
    EXPECT_EQ(errorOf([&] { n = client.read(&c, 1); }), 0);
    EXPECT_EQ(n, 0);
    ASSERT_TRUE(served.waitFor([&] { return served.done == 1; }));
    loop.stop();
}
