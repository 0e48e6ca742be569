#include "sockplat.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

int socket_error_number(int e) noexcept {
    int bsd;
    if (e == 0) return 0;
    if ((e >= 1 && e <= 10) || (e >= 12 && e <= 34)) bsd = e;
    else if (e >= ENOTSOCK && e <= EADDRNOTAVAIL) bsd = 38 + (e - ENOTSOCK);
    else if (e >= ENETDOWN && e <= ETOOMANYREFS) bsd = 50 + (e - ENETDOWN);
    else switch (e) {
        case EAGAIN: bsd = 35; break;
        case EINPROGRESS: bsd = 36; break;
        case EALREADY: bsd = 37; break;
        case ETIMEDOUT: bsd = 60; break;
        case ECONNREFUSED: bsd = 61; break;
        case ELOOP: bsd = 62; break;
        case ENAMETOOLONG: bsd = 63; break;
        case EHOSTDOWN: bsd = 64; break;
        case EHOSTUNREACH: bsd = 65; break;
        case ENOTEMPTY: bsd = 66; break;
        // Never mistaken for another error: its text is "Unknown network errno".
        default: bsd = 1000 + e; break;
    }
    return 10000 + bsd;
}

int sock_errno() noexcept { return socket_error_number(errno); }

int soclose(int sock) { return ::close(sock); }

namespace {

// The wait both forms of select share: entry k of p is ready when its revents
// meet want[k]. Returns the number ready, 0 on time-out, -1 on failure.
int wait_ready(pollfd* p, const short* want, int n, long timeout_ms) {
    const int ms = timeout_ms < 0         ? -1
                   : timeout_ms > INT_MAX ? INT_MAX
                                          : static_cast<int>(timeout_ms);
    int r;
    // A poll that does not wait has nothing a signal could cut short: taken
    // again, as a zero-time select on the original platform never failed so.
    do {
        r = ::poll(p, static_cast<nfds_t>(n), ms);
    } while (r == -1 && ms == 0 && errno == EINTR);
    if (r <= 0) return r;
    int ready = 0;
    for (int k = 0; k < n; ++k) {
        if (p[k].revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        if (p[k].revents & want[k]) ++ready;
    }
    if (ready > 0 || ms == 0) return ready;
    // Only a hang-up or error came, on a socket waited on for exceptions
    // alone: select() does not report that, and poll() reports it at once
    // every time. Such a socket sits the time out (poll skips a negative
    // number), as select() would, so a caller's loop does not spin; the
    // others are still waited on. Then all are looked at once more.
    std::vector<int> sitting;
    for (int k = 0; k < n; ++k)
        if (p[k].revents) {
            sitting.push_back(k);
            p[k].fd = ~p[k].fd;
        }
    ::poll(p, static_cast<nfds_t>(n), ms);
    for (const int k : sitting) p[k].fd = ~p[k].fd;
    for (int k = 0; k < n; ++k) p[k].revents = 0;
    ready = 0;
    if (::poll(p, static_cast<nfds_t>(n), 0) > 0)
        for (int k = 0; k < n; ++k)
            if (p[k].revents & want[k]) ++ready;
    return ready;
}

// A closed or failed socket counts as readable and writable, as select()
// reports it: the following call then sees the end or the error.
constexpr short readReady = POLLIN | POLLHUP | POLLERR;
constexpr short writeReady = POLLOUT | POLLHUP | POLLERR;
constexpr short exceptReady = POLLPRI;

}  // namespace

int os2_select(int* socks, int nread, int nwrite, int nexcept, long timeout_ms) {
    if (nread < 0 || nwrite < 0 || nexcept < 0 || (!socks && nread + nwrite + nexcept > 0)) {
        errno = EINVAL;
        return -1;
    }
    const int n = nread + nwrite + nexcept;
    std::vector<pollfd> p(static_cast<size_t>(n));
    std::vector<short> want(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        const bool reading = k < nread, writing = !reading && k < nread + nwrite;
        p[k].fd = socks[k];
        p[k].events = reading ? POLLIN : writing ? POLLOUT : POLLPRI;
        want[k] = reading ? readReady : writing ? writeReady : exceptReady;
    }
    const int r = wait_ready(p.data(), want.data(), n, timeout_ms);
    if (r >= 0)
        for (int k = 0; k < n; ++k)
            if (!(p[k].revents & want[k])) socks[k] = -1;
    return r;
}

// One entry for the socket with every event asked for: the array form would
// take the socket once per count, and with no count at all not look at it.
int os2_select(int sock, int nread, int nwrite, int nexcept, long timeout_ms) {
    pollfd p{};
    p.fd = sock;
    short want = 0;
    if (nread > 0) p.events |= POLLIN, want |= readReady;
    if (nwrite > 0) p.events |= POLLOUT, want |= writeReady;
    if (nexcept > 0) p.events |= POLLPRI, want |= exceptReady;
    return wait_ready(&p, &want, 1, timeout_ms);
}

int os2_ioctl(int sock, unsigned long request, int* arg, int argsize) noexcept {
    if (!arg || argsize != static_cast<int>(sizeof(int))) {
        errno = EINVAL;
        return -1;
    }
    const int r = ::ioctl(sock, request, arg);
    // Only TCP and Unix stream sockets have a mark; a datagram socket has no
    // out-of-band data, so it is never at the mark.
    if (r == -1 && request == SIOCATMARK && (errno == ENOTTY || errno == EOPNOTSUPP)) {
        *arg = 0;
        return 0;
    }
    return r;
}

int removesocketfromlist(int) noexcept { return 1; }

int addsockettolist(int) noexcept { return 1; }

servent* seqio_getservbyname(const char* name, const char* proto) noexcept {
    if (servent* s = ::getservbyname(name, proto)) return s;
    struct Builtin {
        const char* name;
        const char* proto;
        int port;
    };
    static const Builtin builtins[] = {{"hostnames", "tcp", 101}};
    static char* noAliases[] = {nullptr};
    thread_local servent entry;
    for (const Builtin& b : builtins) {
        if (name && proto && std::strcmp(name, b.name) == 0 && std::strcmp(proto, b.proto) == 0) {
            entry.s_name = const_cast<char*>(b.name);
            entry.s_aliases = noAliases;
            entry.s_port = static_cast<int>(htons(static_cast<uint16_t>(b.port)));
            entry.s_proto = const_cast<char*>(b.proto);
            return &entry;
        }
    }
    return nullptr;
}
