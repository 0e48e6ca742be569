/*
 * Builds IPv4 socket addresses from numbers, host names and service names, and gives a socket
 * buffer Internet-style addressing. sockinetaddr is a sockaddr_in that fills in its family,
 * address and port: it applies lswap to numeric addresses and bswap to numeric ports, and resolves
 * names through the system host and service databases. A lookup that finds nothing throws sockerr
 * 10049. Each bind, connect and accept overload of sockinetbuf builds a temporary sockinetaddr and
 * hands it to the sockAddr& overload, which forwards to sockbuf. hostname is one static buffer
 * shared by every address.
 */
#include "sockinet.h"

#include <algorithm>
#include <climits>
#include <cstring>

// ---- addresses ----

char sockinetaddr::hostname[64];

namespace {
// Only the low 16 bits survive, so 65536 becomes port 0 and 65537 becomes port 1.
unsigned short netport(int port_no) {
    return bswap(static_cast<unsigned short>(port_no & 0xFFFF));
}
}  // namespace

// Zero-filled with family AF_INET. localaddr and peeraddr hand this empty address to the kernel to
// fill.
sockinetaddr::sockinetaddr() : sockaddr_in{} {
    sin_family = AF_INET;
}

sockinetaddr::sockinetaddr(unsigned long addr, int port_no) : sockaddr_in{} {
    sin_family = AF_INET;
    sin_addr.s_addr = static_cast<in_addr_t>(lswap(addr));
    sin_port = netport(port_no);
}

sockinetaddr::sockinetaddr(unsigned long addr, const char* sn, const char* pn) : sockaddr_in{} {
    sin_family = AF_INET;
    sin_addr.s_addr = static_cast<in_addr_t>(lswap(addr));
    setport(sn, pn);
}

// setaddr runs first and sets the family itself, so a failed lookup throws before any port is
// stored.
sockinetaddr::sockinetaddr(const char* host_name, int port_no) : sockaddr_in{} {
    setaddr(host_name);
    sin_port = netport(port_no);
}

sockinetaddr::sockinetaddr(const char* hn, const char* sn, const char* pn) : sockaddr_in{} {
    setaddr(hn);
    setport(sn, pn);
}

// Only family, address and port are copied; the padding of sockaddr_in stays zero whatever the
// source holds.
sockinetaddr::sockinetaddr(const sockinetaddr& sina) : sockAddr(), sockaddr_in{} {
    sin_family = AF_INET;
    sin_addr = sina.sin_addr;
    sin_port = sina.sin_port;
}

// An unknown service or protocol pair throws 10049 and leaves sin_port unchanged.
void sockinetaddr::setport(const char* sn, const char* pn) {
    const servent* sp = seqio_getservbyname(sn, pn);
    if (!sp) SOCKERR_THROW(10049, "sockinetaddr::setport(const char*,const char*)");
    // The database keeps the port in network byte order already.
    sin_port = static_cast<in_port_t>(sp->s_port & 0xFFFF);
}

void sockinetaddr::setaddr(const char* host_name) {
    // 255.255.255.255 converts to the failure value and so goes to the
    // host database, like any name.
    sin_addr.s_addr = ::inet_addr(host_name);
    if (sin_addr.s_addr != INADDR_NONE) {
        sin_family = AF_INET;
        return;
    }
    // gethostbyname returns static resolver storage, so the address is copied out at once.
    const hostent* hp = ::gethostbyname(host_name);
    if (!hp || !hp->h_addr_list || !hp->h_addr_list[0])
        SOCKERR_THROW(10049, "sockinetaddr::setaddr(const char*)");
    // sin_addr has room for four bytes only.
    const size_t n = hp->h_length < 4 ? static_cast<size_t>(hp->h_length) : 4;
    std::memcpy(&sin_addr, hp->h_addr_list[0], n);
    // The family follows the host entry rather than being forced to AF_INET.
    sin_family = static_cast<sa_family_t>(hp->h_addrtype);
}

// The result is an int in 0..65535.
int sockinetaddr::getport() const { return bswap(sin_port); }

// Returns "" on failure, never null. Address 0 yields this machine's name in the shared hostname
// buffer, which the next such call overwrites. Any other address is looked up in reverse, and its
// name lives in resolver storage only until the next lookup.
const char* sockinetaddr::gethostname() const {
    if (sin_addr.s_addr == 0) {
        // A longer name comes back cut to 63 characters; the last byte of
        // the buffer is never written.
        char name[HOST_NAME_MAX + 1];
        if (::gethostname(name, sizeof name) == -1) return "";
        name[HOST_NAME_MAX] = '\0';
        const size_t n = std::min(std::strlen(name), sizeof hostname - 1);
        std::memcpy(hostname, name, n);
        hostname[n] = '\0';
        return hostname;
    }
    const hostent* hp = ::gethostbyaddr(&sin_addr, 4, family());
    if (!hp || !hp->h_name) return "";
    return hp->h_name;
}

// ---- the Internet socket buffer ----

sockinetbuf::sockinetbuf(const sockbuf::sockdesc& sd, int omode) : sockbuf(sd, omode) {}

sockinetbuf::sockinetbuf(sockbuf::type ty, int proto, int omode)
    : sockbuf(af_inet, ty, proto, omode) {}

sockinetbuf::~sockinetbuf() noexcept(false) {}

// len starts as the capacity of sin. Each call is a fresh system call, and a failure throws
// sockerr with sock_errno().
sockinetaddr sockinetbuf::localaddr() const {
    sockinetaddr sin;
    socklen_t len = static_cast<socklen_t>(sin.size());
    if (::getsockname(sock, sin.addr(), &len) == -1)
        SOCKERR_THROW(sock_errno(), "sockinetbuf::localaddr() const");
    return sin;
}

sockinetaddr sockinetbuf::peeraddr() const {
    sockinetaddr sin;
    socklen_t len = static_cast<socklen_t>(sin.size());
    if (::getpeername(sock, sin.addr(), &len) == -1)
        SOCKERR_THROW(sock_errno(), "sockinetbuf::peeraddr() const");
    return sin;
}

// localhost and peerhost return gethostname's pointer, so they share its lifetime limits.
int sockinetbuf::localport() const { return localaddr().getport(); }
const char* sockinetbuf::localhost() const { return localaddr().gethostname(); }
int sockinetbuf::peerport() const { return peeraddr().getport(); }
const char* sockinetbuf::peerhost() const { return peeraddr().gethostname(); }

// Every addressing form goes through the virtual operation on sockAddr, so a
// derived buffer sees each call.

void sockinetbuf::bind(sockAddr& sa) { sockbuf::bind(sa); }

// Address 0 binds every local interface; lswap cannot change a zero.
void sockinetbuf::bind(int port_no) {
    sockinetaddr sa(0UL, port_no);
    bind(sa);
}

void sockinetbuf::bind(unsigned long addr, int port_no) {
    sockinetaddr sa(addr, port_no);
    bind(sa);
}

void sockinetbuf::bind(const char* host_name, int port_no) {
    sockinetaddr sa(host_name, port_no);
    bind(sa);
}

void sockinetbuf::bind(unsigned long addr, const char* service_name, const char* protocol_name) {
    sockinetaddr sa(addr, service_name, protocol_name);
    bind(sa);
}

void sockinetbuf::bind(const char* host_name, const char* service_name,
                       const char* protocol_name) {
    sockinetaddr sa(host_name, service_name, protocol_name);
    bind(sa);
}

// Only error 10048 ("Address already in use" in sock_strerror) moves on to the next port. For
// example, with 8000 and 8001 taken, a call with 8000 binds 8002. Any other error is logged and
// rethrown.
void sockinetbuf::bind_until_success(int portno) {
    // No upper limit: past 65535 the port wraps to 0, which always binds.
    for (;;) {
        try {
            bind(portno);
            return;
        } catch (const sockerr& caught) {
            sockerr copy(caught);  // the original goes on unmarked
            if (copy.serrno() == 10048) {
                // At INT_MAX the mask makes the next try 0 instead of a signed overflow.
                portno = static_cast<int>((static_cast<unsigned>(portno) + 1) & 0x7FFFFFFF);
                continue;
            }
            EXCEPTION_PASS_ON(copy, "sockinetbuf::bind_until_success(int)");
            // This rethrows the caught exception itself, not the logged copy.
            throw;
        }
    }
}

void sockinetbuf::connect(sockAddr& sa) { sockbuf::connect(sa); }

void sockinetbuf::connect(unsigned long addr, int port_no) {
    sockinetaddr sa(addr, port_no);
    connect(sa);
}

void sockinetbuf::connect(const char* host_name, int port_no) {
    sockinetaddr sa(host_name, port_no);
    connect(sa);
}

void sockinetbuf::connect(unsigned long addr, const char* service_name,
                          const char* protocol_name) {
    sockinetaddr sa(addr, service_name, protocol_name);
    connect(sa);
}

void sockinetbuf::connect(const char* host_name, const char* service_name,
                          const char* protocol_name) {
    sockinetaddr sa(host_name, service_name, protocol_name);
    connect(sa);
}

sockbuf::sockdesc sockinetbuf::accept() { return sockbuf::accept(); }

sockbuf::sockdesc sockinetbuf::accept(sockAddr& sa) { return sockbuf::accept(sa); }

sockbuf::sockdesc sockinetbuf::accept(unsigned long addr, int port_no) {
    sockinetaddr sa(addr, port_no);
    return accept(sa);
}

sockbuf::sockdesc sockinetbuf::accept(const char* host_name, int port_no) {
    sockinetaddr sa(host_name, port_no);
    return accept(sa);
}

// Returns the current TCP_NODELAY value at the TCP protocol level taken from the protocol
// database. A protocol missing from the database throws with sock_errno().
int sockinetbuf::tcpnodelay() const {
    const protoent* proto = ::getprotobyname("tcp");
    if (!proto) SOCKERR_THROW(sock_errno(), "sockinetbuf::tcpnodelay() const");
    int old = 0;
    getopt(TCP_NODELAY, &old, sizeof old, proto->p_proto);
    return old;
}

// Reads the old value first and returns it; set true stores 1, false stores 0. A protocol missing
// from the database throws 10042 ("Protocol not available").
int sockinetbuf::tcpnodelay(bool set) const {
    const protoent* proto = ::getprotobyname("tcp");
    if (!proto) SOCKERR_THROW(10042, "sockinetbuf::tcpnodelay(bool) const");
    int old = 0;
    getopt(TCP_NODELAY, &old, sizeof old, proto->p_proto);
    int value = set;
    setopt(TCP_NODELAY, &value, sizeof value, proto->p_proto);
    return old;
}
