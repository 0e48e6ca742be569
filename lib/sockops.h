// The three socket calls that report failure by their result: -1, with the
// error number left for sock_errno(). They never throw.
#ifndef SEQIO_SOCKOPS_H
#define SEQIO_SOCKOPS_H

#include "sockplat.h"

inline int sock_close(int sock) { return soclose(sock); }

inline int sock_read(int sock, char* buf, unsigned int len) {
    return static_cast<int>(::recv(sock, buf, len, 0));
}

// A peer that has gone makes the send fail with EPIPE instead of raising
// SIGPIPE: the caller's signal handling is left alone.
inline int sock_write(int sock, const char* buf, unsigned int len) {
    return static_cast<int>(::send(sock, buf, len, MSG_NOSIGNAL));
}

#endif
