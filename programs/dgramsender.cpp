// dgramsender: reports a connected datagram socket's addresses and options,
// then sends its data words as one counted word datagram. A data word that
// is empty or holds white space is refused before anything is sent.
#include <iostream>

#include "crtplat.h"
#include "sockinet.h"

int main(int argc, char** argv) {
    guard_std_streams();
    if (argc < 3) {
        std::cerr << "USAGE: " << argv[0] << " thostname port-number "
                  << "data ... " << std::endl;
        return 1;
    }

    // The listener reads the data words back one by one.
    if (!words_cross_whole(argv[0], argc, argv, 3)) return 1;

    const int port = port_number(argv[2]);
    if (port < 0) {
        std::cerr << argv[0] << ": port number out of range (0 to 65535): " << argv[2] << std::endl;
        return 1;
    }

    bosockinet osin(sockbuf::sock_dgram, 0);
    // For a datagram socket this only fixes where the datagram goes.
    osin->connect(argv[1], port);

    // Each setter returns the value it replaced, as the system reports it.
    std::cout << "local: " << osin->localport() << ' ' << osin->localhost() << std::endl;
    std::cout << "peer:  " << osin->peerport() << ' ' << osin->peerhost() << std::endl;
    std::cout << "socket type = " << osin->gettype() << std::endl;
    std::cout << "socket linger time = " << osin->linger(1, 10).l_linger << std::endl;
    std::cout << "socket linger time = " << osin->linger(1, 0).l_linger << std::endl;
    std::cout << "socket linger time = " << osin->linger().l_linger << std::endl;
    std::cout << "socket keepalive  = " << osin->keepalive(1) << std::endl;
    std::cout << "socket keepalive  = " << osin->keepalive(0) << std::endl;
    std::cout << "socket clearerror = " << osin->clearerror() << std::endl;
    std::cout << "socket debug = " << osin->debug(1) << std::endl;
    std::cout << "socket debug = " << osin->debug(0) << std::endl;
    std::cout << "socket reuse = " << osin->reuseaddr(1) << std::endl;
    std::cout << "socket reuse = " << osin->reuseaddr(0) << std::endl;

    // A blank after the count keeps a first word that begins with a digit
    // apart from it; the listener skips white space before each word.
    osin << argc - 3 << ' ';
    for (int i = 3; i < argc; ++i) osin << argv[i] << ' ';
    osin << std::endl;  // one flush: one datagram
    return 0;
}
