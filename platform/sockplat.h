// The socket platform the library is written against, played on Linux.
//
// This is the one header that brings in the system's socket headers. The
// library calls the ordinary socket calls (socket, bind, recv, send, ...)
// directly; the roles below are the ones Linux has no counterpart for, or
// has in another form:
//   sock_errno()            10000 + the BSD number of the thread's errno
//   soclose()               close()
//   os2_select()            a readiness wait on an array of sockets, or on
//                           one, time-out in ms
//   os2_ioctl()             ioctl with an int argument and its size
//   removesocketfromlist()  nothing to hand over on Linux: answers success
//   addsockettolist()       does nothing
//   bswap(), lswap()        16- and 32-bit byte-order swaps
//   seqio_getservbyname()   the services database, with a built-in entry for
//                           names Debian's database lacks ("hostnames")
#ifndef SEQIO_PLATFORM_SOCKPLAT_H
#define SEQIO_PLATFORM_SOCKPLAT_H

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

// The socket error number of a Linux errno value: 10000 plus the 4.4BSD
// number; an errno with no BSD counterpart maps outside every known number.
int socket_error_number(int linux_errno) noexcept;

// The socket error number of the calling thread's last failed call.
int sock_errno() noexcept;

// soclose and os2_select wait in the system (close, poll), where a thread
// can be cancelled: its unwinding then passes out of them, so neither is
// noexcept.
int soclose(int sock);

// Waits until one of the sockets in `socks` is ready: the first nread for
// reading, the next nwrite for writing, the next nexcept for out-of-band
// data. A closed or failed socket counts as readable and writable. Returns
// the number ready, 0 when timeout_ms ran out (-1: wait for ever), -1 on
// failure; unless it failed, every entry not ready is set to -1. No sockets
// at all only wait out the time.
int os2_select(int* socks, int nread, int nwrite, int nexcept, long timeout_ms);
// The same for one socket, each count 0 or 1: returns 1 when it is ready.
int os2_select(int sock, int nread, int nwrite, int nexcept, long timeout_ms);

// ioctl with a 4-byte integer argument. SIOCATMARK on a socket kind that has
// no out-of-band mark answers "not at the mark" instead of failing.
int os2_ioctl(int sock, unsigned long request, int* arg, int argsize) noexcept;

int removesocketfromlist(int sock) noexcept;
int addsockettolist(int sock) noexcept;

inline unsigned short bswap(unsigned short v) noexcept { return htons(v); }
inline unsigned long lswap(unsigned long v) noexcept {
    return htonl(static_cast<uint32_t>(v));
}

servent* seqio_getservbyname(const char* name, const char* proto) noexcept;

#endif
