// locallistener socket_path_name
//
// Binds a stream socket to the path, accepts one connection, greets it with
// its own name and the path, then prints every word received, whole, on a
// line of its own until the peer closes. Removes the path before it ends.
#include <unistd.h>

#include <iostream>
#include <string>

#include "crtplat.h"
#include "sockunix.h"

int main(int ac, char** av) {
    check_std_streams_at_exit();
    if (ac != 2) {
        std::cerr << "USAGE: " << (ac > 0 && av[0] ? av[0] : "locallistener")
                  << " socket_path_name\n";
        return 1;
    }

    sockunixbuf su(sockbuf::sock_stream, 0, 3);
    su.bind(av[1]);
    // Listening before the name is printed: a writer started on that line
    // must find the socket ready for it.
    su.listen(3);
    std::cout << "Socket name = " << av[1] << std::endl;

    biosockunix iosun(su.accept(), 3);
    iosun << av[0] << ' ' << av[1] << std::endl;

    std::string word;
    while (iosun >> word) std::cout << av[0] << ": " << word << std::endl;

    ::unlink(av[1]);
    return 0;
}
