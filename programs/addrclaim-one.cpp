// addrclaim-one: binds a TCP socket to port 40 and reports a failure.
#include <iostream>

#include "crtplat.h"
#include "sockinet.h"

int main() {
    guard_std_streams();
    bisockinet is(sockbuf::sock_stream, 0);
    try {
        is->bind(40);
    } catch (const sockerr& e) {
        std::cerr << e.errstr() << std::endl;
        return 1;
    } catch (...) {
        std::cerr << "unknown exception occured\n";
        return 1;
    }
    return 0;
}
