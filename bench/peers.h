// The line-oriented streams under comparison, each over a connected socket
// descriptor that it takes over and closes: seqio's socket streams, Boost.Asio's
// ip::tcp::iostream, POCO's SocketStream and a pair of libstdc++'s
// stdio_filebuf (one for input, one for output, over the descriptor and a
// duplicate of it).
//
// Every peer offers the same four roles, written the same way a user would
// write them: `<<` of a line and getline into a char array. The bound
// (bound.h) plays them with the library's system calls and nothing more.
#ifndef SEQIO_BENCH_PEERS_H
#define SEQIO_BENCH_PEERS_H

#include <ext/stdio_filebuf.h>

#include <Poco/Net/SocketStream.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <boost/asio/ip/tcp.hpp>

#include <cstdio>
#include <istream>
#include <memory>
#include <ostream>

#include "bound.h"
#include "common.h"
#include "sockinet.h"
#include "sockunix.h"

namespace bench {

// A request and its reply: short lines, as a line protocol exchanges them.
inline const char* requestLine() { return "REQUEST 0123456789 abcdefghij"; }
inline const char* replyLine() { return "200 OK 0123456789"; }

// The roles, on any istream/ostream pair; Getline reads one line into a
// char array the way the stream type offers it.
template <class In, class Getline>
long readLinesFrom(In& in, long lines, Getline getline) {
    char buf[128];
    long bytes = 0;
    for (long i = 0; i < lines; ++i) {
        if (!getline(in, buf, static_cast<int>(sizeof buf))) break;
        bytes += in.gcount();
    }
    return bytes;
}

inline void writeLinesTo(std::ostream& out, long lines) {
    const char* text = line63();
    for (long i = 0; i < lines; ++i) out << text << '\n';
    out.flush();
}

// Answers every request until the client closes the connection.
template <class In, class Getline>
void serveRequests(In& in, std::ostream& out, Getline getline) {
    char buf[128];
    while (getline(in, buf, static_cast<int>(sizeof buf))) out << replyLine() << std::endl;
}

// Asks `requests` times, or fewer when the deadline passes first (a peer
// that stalls on every exchange would otherwise take hours). Returns the
// number of replies received.
template <class In, class Getline>
long askRequests(In& in, std::ostream& out, long requests, Clock::time_point deadline,
                 Getline getline) {
    char buf[128];
    long replies = 0;
    for (long i = 0; i < requests; ++i) {
        out << requestLine() << std::endl;
        if (!getline(in, buf, static_cast<int>(sizeof buf))) break;
        ++replies;
        if (Clock::now() > deadline) break;
    }
    return replies;
}

inline auto stdGetline = [](std::istream& in, char* buf, int n) -> bool {
    return static_cast<bool>(in.getline(buf, n));
};

// ---- seqio ----

struct Seqio {
    static constexpr const char* name = "seqio";

    // The Internet or the Unix-domain form of a stream type, over fd.
    template <class Inet, class Unix, class Fn>
    static auto withStream(int fd, Transport t, int mode, Fn fn) {
        const sockbuf::sockdesc sd(fd);
        if (t == Transport::tcp) {
            Inet s(sd);
            return fn(s);
        }
        Unix s(sd, mode);
        return fn(s);
    }

    static constexpr auto getline = [](auto& in, char* buf, int n) -> bool {
        return static_cast<bool>(in.getline(buf, n));
    };

    static void writeLines(int fd, Transport t, long lines) {
        withStream<bosockinet, bosockunix>(fd, t, 2, [&](auto& s) {
            writeLinesTo(s, lines);
            return 0;
        });
    }
    static long readLines(int fd, Transport t, long lines) {
        return withStream<bisockinet, bisockunix>(
            fd, t, 1, [&](auto& s) { return readLinesFrom(s, lines, getline); });
    }
    static void serve(int fd, Transport t) {
        withStream<biosockinet, biosockunix>(fd, t, 3, [&](auto& s) {
            serveRequests(s, s, getline);
            return 0;
        });
    }
    static long ask(int fd, Transport t, long requests, Clock::time_point deadline) {
        return withStream<biosockinet, biosockunix>(
            fd, t, 3, [&](auto& s) { return askRequests(s, s, requests, deadline, getline); });
    }
};

// ---- Boost.Asio ----

// The four operations of a peer whose one standard iostream over the
// descriptor comes from Peer::withStream(fd, fn).
template <class Peer>
struct StdStreamPeer {
    static void writeLines(int fd, Transport, long lines) {
        Peer::withStream(fd, [&](auto& s) {
            writeLinesTo(s, lines);
            return 0;
        });
    }
    static long readLines(int fd, Transport, long lines) {
        return Peer::withStream(fd, [&](auto& s) { return readLinesFrom(s, lines, stdGetline); });
    }
    static void serve(int fd, Transport) {
        Peer::withStream(fd, [&](auto& s) {
            serveRequests(s, s, stdGetline);
            return 0;
        });
    }
    static long ask(int fd, Transport, long requests, Clock::time_point deadline) {
        return Peer::withStream(
            fd, [&](auto& s) { return askRequests(s, s, requests, deadline, stdGetline); });
    }
};

// The stream as constructed: its constructors set unitbuf, so every `<<` is
// a send of its own.
struct Asio : StdStreamPeer<Asio> {
    static constexpr const char* name = "boost_asio";

    // The stream adopts the descriptor; the socket's protocol object only
    // tells Asio the family, which the calls made here do not depend on.
    template <class Fn>
    static auto withStream(int fd, Fn fn, bool noDelay = false, bool unitbuf = true) {
        boost::asio::io_context ctx;
        boost::asio::ip::tcp::socket sock(ctx);
        sock.assign(boost::asio::ip::tcp::v4(), fd);
        if (noDelay) sock.set_option(boost::asio::ip::tcp::no_delay(true));
        boost::asio::ip::tcp::iostream s(std::move(sock));
        if (!unitbuf) s.unsetf(std::ios_base::unitbuf);
        return fn(s);
    }
};

// The same stream with unitbuf cleared: output waits in its buffer until it
// is full or flushed, as with every other peer.
struct AsioBuffered : StdStreamPeer<AsioBuffered> {
    static constexpr const char* name = "boost_asio_nounitbuf";
    template <class Fn>
    static auto withStream(int fd, Fn fn) {
        return Asio::withStream(fd, fn, false, false);
    }
};

// The default stream (unitbuf) sends a string and the line end that follows
// it as separate segments; over TCP, Nagle's algorithm then holds the second one until the
// peer's delayed acknowledgement. The same stream with TCP_NODELAY shows what
// is left once that is taken out of the exchange.
struct AsioNoDelay : StdStreamPeer<AsioNoDelay> {
    static constexpr const char* name = "boost_asio_nodelay";
    template <class Fn>
    static auto withStream(int fd, Fn fn) {
        return Asio::withStream(fd, fn, true);
    }
};

// ---- POCO ----

struct Poco_ : StdStreamPeer<Poco_> {
    static constexpr const char* name = "poco";

    template <class Fn>
    static auto withStream(int fd, Fn fn) {
        Poco::Net::StreamSocket sock(new Poco::Net::StreamSocketImpl(fd));
        Poco::Net::SocketStream s(sock);
        return fn(s);
    }
};

// The line roles of a peer whose buffer is built as Buf(fd, openmode) and
// owns the descriptor: one buffer of one direction on each end.
template <class Buf>
struct OneWayLines {
    static void writeLines(int fd, Transport, long lines) {
        Buf out(fd, std::ios::out);
        std::ostream os(&out);
        writeLinesTo(os, lines);
    }
    static long readLines(int fd, Transport, long lines) {
        Buf in(fd, std::ios::in);
        std::istream is(&in);
        return readLinesFrom(is, lines, stdGetline);
    }
};

// ---- libstdc++ stdio_filebuf ----

struct StdioFilebuf : OneWayLines<__gnu_cxx::stdio_filebuf<char>> {
    static constexpr const char* name = "stdio_filebuf";
    using Buf = __gnu_cxx::stdio_filebuf<char>;
    // Two buffers, as libstdc++ has no bidirectional file buffer over one
    // descriptor: each owns its own descriptor number.
    static void serve(int fd, Transport) {
        Buf in(fd, std::ios::in), out(::dup(fd), std::ios::out);
        std::istream is(&in);
        std::ostream os(&out);
        serveRequests(is, os, stdGetline);
    }
    static long ask(int fd, Transport, long requests, Clock::time_point deadline) {
        Buf in(fd, std::ios::in), out(::dup(fd), std::ios::out);
        std::istream is(&in);
        std::ostream os(&out);
        return askRequests(is, os, requests, deadline, stdGetline);
    }
};

// ---- the bound ----

// The library's system calls through a minimal std::streambuf, used by the
// standard streams as every other peer is.
struct BoundStreambuf : OneWayLines<bound::Buf<bound::SocketDevice>> {
    static constexpr const char* name = "bound_streambuf";
    using Buf = bound::Buf<bound::SocketDevice>;

    static void serve(int fd, Transport) {
        Buf b(fd, std::ios::in | std::ios::out);
        std::iostream s(&b);
        serveRequests(s, s, stdGetline);
    }
    static long ask(int fd, Transport, long requests, Clock::time_point deadline) {
        Buf b(fd, std::ios::in | std::ios::out);
        std::iostream s(&b);
        return askRequests(s, s, requests, deadline, stdGetline);
    }
};

// The library's system calls with plain memchr and memcpy on the regions.
struct BoundRaw {
    static constexpr const char* name = "bound_raw";

    // A connection with the regions of a buffer of the given mode; closes
    // the descriptor at the end.
    struct Conn {
        bound::SocketDevice dev;
        bound::Area area;
        Conn(int fd, std::ios::openmode mode) : dev{fd}, area(mode) {}
        ~Conn() { ::close(dev.fd); }
        Conn(const Conn&) = delete;
        Conn& operator=(const Conn&) = delete;

        void putLine(const char* text) {
            bound::regionWrite(dev, area.put, text, static_cast<long>(std::strlen(text)));
            bound::regionWrite(dev, area.put, "\n", 1);
        }
        void flush() {
            if (!bound::regionFlush(dev, area.put)) fail("send");
        }
        bool getline(char* s, int n, long& got) {
            return bound::regionGetline(dev, area.get, s, n, got);
        }
    };

    static void writeLines(int fd, Transport, long lines) {
        Conn c(fd, std::ios::out);
        for (long i = 0; i < lines; ++i) c.putLine(line63());
        c.flush();
    }
    static long readLines(int fd, Transport, long lines) {
        Conn c(fd, std::ios::in);
        char buf[128];
        long bytes = 0, got = 0;
        for (long i = 0; i < lines && c.getline(buf, sizeof buf, got); ++i) bytes += got;
        return bytes;
    }
    static void serve(int fd, Transport) {
        Conn c(fd, std::ios::in | std::ios::out);
        char buf[128];
        long got = 0;
        while (c.getline(buf, sizeof buf, got)) {
            c.putLine(replyLine());
            c.flush();
        }
    }
    static long ask(int fd, Transport, long requests, Clock::time_point deadline) {
        Conn c(fd, std::ios::in | std::ios::out);
        char buf[128];
        long replies = 0, got = 0;
        for (long i = 0; i < requests; ++i) {
            c.putLine(requestLine());
            c.flush();
            if (!c.getline(buf, sizeof buf, got)) break;
            ++replies;
            if (Clock::now() > deadline) break;
        }
        return replies;
    }
};

}  // namespace bench

#endif
