#include "sockplat.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>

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

int os2_select(int sock, int nread, int nwrite, int nexcept, long timeout_ms) {
    pollfd p{};
    p.fd = sock;
    if (nread > 0) p.events |= POLLIN;
    if (nwrite > 0) p.events |= POLLOUT;
    if (nexcept > 0) p.events |= POLLPRI;
    const int ms = timeout_ms < 0 ? -1 : timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms);
    int r;
    // A poll that does not wait has nothing a signal could cut short: taken
    // again, as a zero-time select on the original platform never failed so.
    do {
        r = ::poll(&p, 1, ms);
    } while (r == -1 && ms == 0 && errno == EINTR);
    if (r <= 0) return r;
    // A closed or failed socket counts as readable and writable, as select()
    // reports it: the following call then sees the end or the error.
    short ready = 0;
    if (nread > 0) ready |= POLLIN | POLLHUP | POLLERR;
    if (nwrite > 0) ready |= POLLOUT | POLLHUP | POLLERR;
    if (nexcept > 0) ready |= POLLPRI;
    if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    if (p.revents & ready) return 1;
    // Only a hang-up or error came, which select() does not report as an
    // exceptional condition; poll() reports it at once every time. Waiting
    // out the time, as select() would, keeps a caller's loop from spinning.
    if (ms != 0) {
        pollfd none{};
        none.fd = -1;
        ::poll(&none, 1, ms);
        p.revents = 0;
        if (::poll(&p, 1, 0) > 0 && (p.revents & ready)) return 1;
    }
    return 0;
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
