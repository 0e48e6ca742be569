// localdgramlistener socket_path_name
//
// Binds a datagram socket to the path, reads one counted word datagram (a
// decimal count, then that many words) and prints the words, each whole, on
// one line. A count larger than the datagram's words takes the rest from the
// next datagrams. Removes the path at every end of the run once its bind has
// made it, an error's end included; a run killed by a signal leaves it.
#include <unistd.h>

#include <iostream>
#include <string>

#include "crtplat.h"
#include "sockunix.h"

namespace {

// Prints the words of the datagram; the run's status.
int read_words(bisockunix& su, char** av) {
    std::cout << "Socket name = " << av[1] << std::endl;

    // A datagram that does not begin with a count, or begins with a negative
    // one, gives no number of words to wait for: report it and end.
    int i = 0;
    if (!(su >> i) || i < 0) {
        std::cerr << av[0] << ": the datagram does not begin with a count of strings\n";
        return 1;
    }

    std::cout << av[0] << ": " << i << " strings: ";
    int got = 0;
    std::string word;
    while (got < i && su >> word) {
        std::cout << word << ' ';
        ++got;
    }
    std::cout << std::endl;
    if (got < i) {
        // Only an empty datagram ends the stream.
        std::cerr << av[0] << ": " << i - got << " strings did not arrive\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int ac, char** av) {
    guard_std_streams();
    if (ac != 2) {
        std::cerr << "USAGE: " << (ac > 0 && av[0] ? av[0] : "localdgramlistener")
                  << " socket_path_name\n";
        return 1;
    }

    bisockunix su(sockbuf::sock_dgram, 0, 1);
    su->bind(av[1]);
    // An exception that nobody catches ends the program without unwinding,
    // so the path is removed on its way and the exception goes on.
    int status = 0;
    try {
        status = read_words(su, av);
    } catch (...) {
        ::unlink(av[1]);
        throw;
    }
    ::unlink(av[1]);
    return status;
}
