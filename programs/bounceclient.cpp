// bounceclient: sends its command-line arguments, the program's own name
// first, one line each, to an echo server and prints what comes back.
#include <cstdlib>
#include <iostream>

#include "crtplat.h"
#include "echo.h"

int main(int ac, char** av) {
    check_std_streams_at_exit();
    if (ac < 3) {
        std::cerr << "USAGE: " << (ac > 0 && av[0] ? av[0] : "bounceclient")
                  << " remote-host portno string...\n";
        return 1;
    }

    const int portno = std::atoi(av[2]);
    becho e(protocol::tcp, 0);
    if (portno != 0)
        e->connect(av[1], portno);
    else
        e->connect(av[1]);  // the "echo" service

    std::cout << e->rfc_name() << ' ' << e->rfc_doc() << std::endl;
    for (int i = 0; i < ac; ++i) {
        std::cout << "sending: " << av[i] << std::endl;
        // A failed read marks the input side only, as the classic streams
        // did: the next line is still written.
        if (!e.bad()) e.clear();
        e << av[i] << std::endl;
        char buf[256] = "";
        e.getline(buf, 255);
        std::cout << "got back: " << buf << std::endl;
    }
    return 0;
}
