/*
 * Tests the Internet socket layer: building sockinetaddr from dotted text, numbers, host names and
 * service names, and the sockerr 10049 raised when a name does not resolve; sockinetbuf binding,
 * port search, peer queries and the no-delay option; and the stream classes built on sockinetbuf.
 * The static asserts fix the class hierarchy and the rdbuf return types at compile time. Network
 * tests use loopback and port 0 so the system picks free ports. LogCounter counts log entries
 * while it exists, and errorOf runs a call and yields the socket error number it throws, with zero
 * treated as success.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <type_traits>

#include "sockinet.h"
#include "socktest.h"

namespace {

// Every stream name converts to the names it is built from.
static_assert(std::is_base_of_v<iosockinet, biosockinet>);
// Each stream class also converts to the standard stream types it builds on.
static_assert(std::is_base_of_v<iosockstream, biosockinet>);
static_assert(std::is_base_of_v<std::iostream, biosockinet>);
static_assert(std::is_base_of_v<std::ios, biosockinet>);
static_assert(std::is_base_of_v<sockinet, isockinet>);
static_assert(std::is_base_of_v<std::istream, bisockinet>);
static_assert(std::is_base_of_v<std::ostream, bosockinet>);
// Streams can be neither copied nor assigned.
static_assert(!std::is_copy_constructible_v<biosockinet>);
static_assert(!std::is_copy_assignable_v<iosockinet>);
// biosockinet's rdbuf returns sockinetbuf*, hiding the sockbuf* version of its base.
static_assert(std::is_same_v<decltype(std::declval<biosockinet&>().rdbuf()), sockinetbuf*>);
static_assert(std::is_same_v<decltype(std::declval<iosockstream&>().rdbuf()), sockbuf*>);

using socktest::errorOf;
using socktest::LogCounter;

}  // namespace

TEST(SockInetAddr, Construction) {
    const sockinetaddr dotted("127.0.0.1", 80);
    // Family 2 is AF_INET; s_addr is in network order, hence htonl.
    EXPECT_EQ(dotted.family(), 2);
    EXPECT_EQ(dotted.getport(), 80);
    EXPECT_EQ(dotted.sin_addr.s_addr, htonl(0x7F000001));

    const sockinetaddr number(0x7F000001UL, 70000);
    // The port is kept in 16 bits: 70000 - 65536 = 4464.
    EXPECT_EQ(number.getport(), 4464);
    EXPECT_EQ(number.sin_addr.s_addr, htonl(0x7F000001));

    const sockinetaddr any;
    EXPECT_EQ(any.getport(), 0);
    EXPECT_EQ(any.sin_addr.s_addr, 0u);
    // The default is the any address with port 0; size 16 and addr() both describe the whole
    // structure starting at sin_family.
    EXPECT_EQ(any.size(), 16);
    EXPECT_EQ(static_cast<void*>(any.addr()), static_cast<void*>(any));
    EXPECT_EQ(static_cast<const void*>(any.addr()), static_cast<const void*>(&any.sin_family));

    const sockinetaddr named("localhost", 7);
    EXPECT_EQ(named.sin_addr.s_addr, htonl(0x7F000001));

    const sockinetaddr service(0x7F000001UL, "ftp", "tcp");
    // Ports come from the system's services database: ftp/tcp is 21, hostnames/tcp is 101.
    EXPECT_EQ(service.getport(), 21);
    const sockinetaddr hostnames("127.0.0.1", "hostnames", "tcp");
    EXPECT_EQ(hostnames.getport(), 101);
}

TEST(SockInetAddr, UnresolvableNamesThrow10049) {
    // Unresolvable host and service names both throw 10049; each throw logs once, giving two
    // entries.
    LogCounter log;
    try {
        sockinetaddr("no-such-host.invalid", 80);
        FAIL();
    } catch (const sockerr& e) {
        EXPECT_EQ(e.serrno(), 10049);
        EXPECT_TRUE(e.addr());
        ASSERT_EQ(e.locationCount(), 1u);
        EXPECT_STREQ(e.locationAtIndex(0)->functionName(), "sockinetaddr::setaddr(const char*)");
    }
    EXPECT_EQ(errorOf([] { sockinetaddr(0UL, "no-such-service", "tcp"); }), 10049);
    EXPECT_EQ(log.count.entries, 2);
}

TEST(SockInetAddr, CopyHasFamilyTwo) {
    sockinetaddr a("127.0.0.1", 5);
    a.sin_family = AF_UNIX;
    const sockinetaddr b(a);
    // The copy has family 2 whatever family the source holds.
    EXPECT_EQ(b.family(), 2);
    EXPECT_EQ(b.getport(), 5);
}

TEST(SockInetAddr, HostNameOfAnyAddressIsTheLocalName) {
    const sockinetaddr a, b;
    const char* first = a.gethostname();
    char expected[256] = {};
    // Passing size minus one keeps the zeroed last byte as a terminator; the library result is cut
    // to 63 characters and both calls return the same static buffer.
    ASSERT_EQ(::gethostname(expected, sizeof expected - 1), 0);
    EXPECT_EQ(std::string(first), std::string(expected).substr(0, 63));
    EXPECT_EQ(first, b.gethostname());  // the one static buffer
}

TEST(SockInetBuf, LocalAndPeerQueries) {
    sockinetbuf listener(sockbuf::sock_stream, 0, 3);
    // Port 0 before binding; binding to port 0 lets the system choose. peeraddr on a listening
    // socket fails with 10057, not connected.
    EXPECT_EQ(listener.localport(), 0);
    listener.bind(0x7F000001UL, 0);
    const int port = listener.localport();
    EXPECT_GT(port, 0);
    listener.listen(1);
    EXPECT_EQ(errorOf([&] { listener.peeraddr(); }), 10057);

    sockinetbuf client(sockbuf::sock_stream, 0, 3);
    client.connect("127.0.0.1", port);
    sockinetaddr peer;
    // accept fills peer with the client's address, so its port equals the client's local port.
    sockinetbuf server(listener.accept(peer), 3);
    EXPECT_EQ(peer.getport(), client.localport());
    EXPECT_EQ(server.peerport(), client.localport());
    EXPECT_EQ(client.peerport(), port);
}

TEST(SockInetBuf, BindUntilSuccessSkipsPortsInUse) {
    // Find two neighbouring free ports and occupy them.
    for (int attempt = 0; attempt < 20; ++attempt) {
        sockinetbuf first(sockbuf::sock_stream, 0, 3);
        first.bind(0);
        const int p = first.localport();
        if (p >= 65534) continue;
        sockinetbuf second(sockbuf::sock_stream, 0, 3);
        if (errorOf([&] { second.bind(p + 1); }) != 0) continue;
        sockinetbuf third(sockbuf::sock_stream, 0, 3);
        third.bind_until_success(p);
        EXPECT_GE(third.localport(), p + 2);
        return;
    }
    GTEST_SKIP() << "no two neighbouring free ports";
}

TEST(SockInetBuf, BindUntilSuccessPassesOtherErrorsOn) {
    sockinetbuf s(sockbuf::sock_stream, 0, 3);
    // Rebinding an already bound socket fails with 10022, not address in use, so the search passes
    // it on rather than trying the next port.
    s.bind(0);
    LogCounter log;
    try {
        s.bind_until_success(1024);
        FAIL();
    } catch (const sockerr& e) {
        EXPECT_EQ(e.serrno(), 10022);
        EXPECT_EQ(e.locationCount(), 1u);  // the rethrown original
    }
    EXPECT_EQ(log.count.entries, 2);  // once by bind, once by the search
}

TEST(SockInetBuf, TcpNoDelay) {
    sockinetbuf s(sockbuf::sock_stream, 0, 3);
    // Setting returns 0; the query afterwards is nonzero.
    EXPECT_EQ(s.tcpnodelay(1), 0);
    EXPECT_NE(s.tcpnodelay(), 0);
}

TEST(SockInetStream, ExchangeThroughOwnedStreams) {
    sockinetbuf listener(sockbuf::sock_stream, 0, 3);
    listener.bind(0x7F000001UL, 0);
    listener.listen(1);
    const int port = listener.localport();

    std::thread client([port] {
        biosockinet c(sockbuf::sock_stream, 0);
        c->connect("127.0.0.1", port);
        c << "hello " << 42 << std::endl;
        std::string reply;
        std::getline(c, reply);
        EXPECT_EQ(reply, "thanks");
        const std::string longLine(10000, 'x');
        // Sent when the thread's stream is destroyed.
        c << longLine << "\nlast";  // unflushed: the destructor sends it
    });

    biosockinet s(listener.accept());
    std::string word;
    int number = 0;
    s >> word >> number;
    EXPECT_EQ(word, "hello");
    EXPECT_EQ(number, 42);
    // Skips the newline after 42 so the next getline starts at the long line.
    s.ignore(1);
    s << "thanks" << std::endl;

    // A long line arrives in pieces without failing.
    char piece[4096];
    size_t total = 0;
    // Each full piece holds 4095 characters; 10000 = 4095 + 4095 + 1810, and the shorter last
    // piece ends the loop.
    for (;;) {
        s.getline(piece, sizeof piece);
        ASSERT_FALSE(s.fail());
        total += std::strlen(piece);
        if (s.gcount() < static_cast<std::streamsize>(sizeof piece) - 1) break;
    }
    EXPECT_EQ(total, 10000u);
    // The client closes after "last", so this read reaches end of file.
    s.getline(piece, sizeof piece);
    EXPECT_STREQ(piece, "last");
    EXPECT_TRUE(s.eof());
    client.join();

    // The listener still accepts after handing a connection to a stream.
    sockinetbuf again(sockbuf::sock_stream, 0, 3);
    again.connect(0x7F000001UL, port);
    bisockinet second(listener.accept());
    EXPECT_EQ(second->peerport(), again.localport());
    iosockstream& asBase = s;
    // The stream's buffer is the same object through the base view; its std::ios view is expected
    // to see what face() returns.
    EXPECT_EQ(static_cast<sockbuf*>(s.rdbuf()), asBase.rdbuf());
    std::ios& asIos = s;
    EXPECT_EQ(asIos.rdbuf(), s.rdbuf()->face());
}
