// addrclaim-zero: binds a TCP socket to port 4020 and reports a socket error.
#include <iostream>

#include "crtplat.h"
#include "sockinet.h"

int main() {
    guard_std_streams();
    bisockinet is(sockbuf::sock_stream, 0);
    try {
        is->bind(4020);
    } catch (const sockerr& e) {
        std::cerr << e.errstr() << std::endl;
        return 1;
    }
    return 0;
}
