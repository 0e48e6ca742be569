// localdgramsender socket_path_name data...
//
// Connects a datagram socket to the path and sends the counted word
// datagram: the argument count, then every argument from its own name on,
// each followed by a blank, then a line feed. A text longer than the
// buffer's 8192 bytes leaves in several datagrams of at most 8192 bytes.
// An argument that is empty or holds white space is refused before any
// socket is made.
#include <algorithm>
#include <cstring>
#include <iostream>

#include "crtplat.h"
#include "sockunix.h"

namespace {
// An argument longer than the buffer would go to the socket straight from
// the caller's memory, as one datagram longer than a reader's buffer, which
// would cut it. Handed over in pieces no longer than the buffer, it leaves
// through the buffer in datagrams of at most its size.
void put(bosockunix& su, const char* s) {
    for (size_t n = std::strlen(s); n > 0;) {
        const size_t k = std::min(n, static_cast<size_t>(seqbuf::areaSize));
        su.write(s, static_cast<std::streamsize>(k));
        s += k;
        n -= k;
    }
}
}  // namespace

int main(int ac, char** av) {
    guard_std_streams();
    if (ac < 2) {
        std::cerr << "USAGE: " << (ac > 0 && av[0] ? av[0] : "localdgramsender")
                  << " socket_path_name data...\n";
        return 1;
    }

    // Every argument goes out as a word, the program's own name and the
    // path included, and the count says how many.
    if (!words_cross_whole(*av[0] ? av[0] : "localdgramsender", ac, av, 0)) return 1;

    bosockunix su(sockbuf::sock_dgram, 0, 2);
    su->connect(av[1]);
    su << ac << ' ';
    for (int i = 0; i < ac; ++i) {
        put(su, av[i]);
        su << ' ';
    }
    su << std::endl;
    return 0;
}
