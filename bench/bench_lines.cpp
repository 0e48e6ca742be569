// Line-oriented traffic: one side writes lines of 64 bytes with <<, the other
// reads them with getline; then request and reply of short lines. Each peer
// runs both ends over the same kind of connected socket.
#include <poll.h>
#include <sys/ioctl.h>

#include <type_traits>

#include "common.h"
#include "harness.h"
#include "peers.h"

namespace {

using namespace bench;

template <class Peer>
Measure lines(Transport t, long count) {
    auto [a, b] = connectedPair(t);
    const auto t0 = Clock::now();
    Side writer([fd = a, t, count] { Peer::writeLines(fd, t, count); });
    const long got = Peer::readLines(b, t, count);
    writer.join();
    Measure m{secondsSince(t0), count, {}};
    if (got != count * 64) throw std::runtime_error("short read");
    m.extra["maxrss_kib"] = static_cast<double>(peakRssKiB());
    return m;
}

// Stops after the deadline: a peer that stalls on every exchange would
// otherwise take hours. The comparison is made per exchange.
template <class Peer>
Measure requestReply(Transport t, long count) {
    auto [a, b] = connectedPair(t);
    const auto t0 = Clock::now();
    Side server([fd = b, t] { Peer::serve(fd, t); });
    const auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(deadlineSeconds()));
    const long got = Peer::ask(a, t, count, deadline);
    server.join();
    if (got <= 0) throw std::runtime_error("no replies");
    return {secondsSince(t0), got, {{"requested", static_cast<double>(count)}}};
}

// Asio's default stream makes two sends a line; a tenth of the lines gives
// its time per line as well, in a tenth of the time.
template <class Peer>
void addLines(Transport t) {
    const long count = scaled(std::is_same_v<Peer, Asio> ? 100000 : 1000000);
    addCase("lines/" + std::string(name(t)), Peer::name, count,
            [t](long n) { return lines<Peer>(t, n); });
}

template <class Peer>
void addRequestReply(Transport t) {
    addCase("reqrep/" + std::string(name(t)), Peer::name, scaled(20000),
            [t](long n) { return requestReply<Peer>(t, n); });
}

// The cost of one call of the two the socket device adds to a receive, on
// a connected socket with nothing to read.
Measure callCost(bool mark, long count) {
    auto [a, b] = connectedPair(Transport::unixpair);
    const auto t0 = Clock::now();
    for (long i = 0; i < count; ++i) {
        if (mark) {
            int at = 0;
            if (::ioctl(a, SIOCATMARK, &at) == -1) fail("ioctl");
        } else {
            pollfd p{a, POLLIN, 0};
            if (::poll(&p, 1, 0) == -1) fail("poll");
        }
    }
    const double secs = secondsSince(t0);
    ::close(a);
    ::close(b);
    return {secs, count, {}};
}

template <class... Peers>
void addPeers(Transport t) {
    (addLines<Peers>(t), ...);
    (addRequestReply<Peers>(t), ...);
}

const int registered = [] {
    for (const Transport t : {Transport::tcp, Transport::unixpair})
        addPeers<Seqio, BoundStreambuf, BoundRaw, Asio, AsioBuffered, Poco_, StdioFilebuf>(t);
    addRequestReply<AsioNoDelay>(Transport::tcp);
    addCase("syscall/socketpair", "ioctl_siocatmark", scaled(1000000),
            [](long n) { return callCost(true, n); });
    addCase("syscall/socketpair", "poll_zero", scaled(1000000),
            [](long n) { return callCost(false, n); });
    // How cost grows with the amount: the same line traffic at 1, 10 and
    // 100 MiB, each run by the driver in a process of its own.
    for (const long mib : {1L, 10L, 100L}) {
        addCase("growth_lines/" + std::to_string(mib), "seqio", mib * 1024 * 1024 / 64,
                [](long n) { return lines<Seqio>(Transport::tcp, n); });
    }
    return 0;
}();

}  // namespace
