// locallistener socket_path_name
//
// Binds a stream socket to the path, accepts one connection, greets it with
// its own name and the path, then prints every word received, whole, on a
// line of its own until the peer closes. Removes the path at every end of
// the run once its bind has made it, an error's end included; a run killed
// by a signal leaves it.
#include <unistd.h>

#include <iostream>
#include <string>

#include "crtplat.h"
#include "sockunix.h"

namespace {

void serve(sockunixbuf& su, char** av) {
    // Listening before the name is printed: a writer started on that line
    // must find the socket ready for it.
    su.listen(3);
    std::cout << "Socket name = " << av[1] << std::endl;

    biosockunix iosun(su.accept(), 3);
    iosun << av[0] << ' ' << av[1] << std::endl;

    std::string word;
    while (iosun >> word) std::cout << av[0] << ": " << word << std::endl;
}

}  // namespace

int main(int ac, char** av) {
    guard_std_streams();
    if (ac != 2) {
        std::cerr << "USAGE: " << (ac > 0 && av[0] ? av[0] : "locallistener")
                  << " socket_path_name\n";
        return 1;
    }

    sockunixbuf su(sockbuf::sock_stream, 0, 3);
    su.bind(av[1]);
    // An exception that nobody catches ends the program without unwinding,
    // so the path is removed on its way and the exception goes on.
    try {
        serve(su, av);
    } catch (...) {
        ::unlink(av[1]);
        throw;
    }
    ::unlink(av[1]);
    return 0;
}
