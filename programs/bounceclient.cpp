// bounceclient: sends its command-line arguments, the program's own name
// first, one line each, to an echo server and prints what comes back.
#include <iostream>

#include "crtplat.h"
#include "echo.h"

namespace {

// Reads one returned line and shows it after "got back: ". A line longer
// than the block is read on piece by piece, so the next exchange starts at
// the next line, however long this one was.
void showReturned(echo& e) {
    char buf[256] = "";
    const std::streamsize full = sizeof buf - 1;
    e.getline(buf, sizeof buf);
    std::cout << "got back: " << buf;
    // A full block and no line end taken: the line goes on.
    while (e.good() && e.gcount() == full) {
        buf[0] = '\0';
        e.getline(buf, sizeof buf);
        std::cout << buf;
    }
    std::cout << std::endl;
}

}  // namespace

int main(int ac, char** av) {
    check_std_streams_at_exit();
    if (ac < 3) {
        std::cerr << "USAGE: " << (ac > 0 && av[0] ? av[0] : "bounceclient")
                  << " remote-host portno string...\n";
        return 1;
    }

    const int portno = port_number(av[2]);
    if (portno < 0) {
        std::cerr << av[0] << ": port number out of range (0 to 65535): " << av[2] << std::endl;
        return 1;
    }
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
        showReturned(e);
    }
    return 0;
}
