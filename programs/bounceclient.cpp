// bounceclient: sends its command-line arguments, the program's own name
// first, one line each, to an echo server and prints what comes back. An
// argument holding a line break (CR or LF) is refused before connecting.
#include <cstring>
#include <iostream>

#include "classicio.h"
#include "crtplat.h"
#include "echo.h"

namespace {

// Reads one returned line and shows it whole after "got back: ", piece by
// piece, so that the next exchange starts at the next line however long
// this one was. Whether the line goes on is told by the read itself, not
// by how full a piece is: a piece that fills the block may still end the
// line. False when the line did not come back whole (the echo ended).
bool showReturned(echo& e) {
    char buf[256];
    std::cout << "got back: ";
    line_piece piece;
    do {
        piece = classic_getline_piece(e, buf, sizeof buf);
        std::cout.write(buf, piece.len);
    } while (!piece.ended && e.good());
    std::cout << std::endl;
    return piece.ended;
}

// The first argument that holds a line break (CR or LF), or -1. Sent, it
// would come back as two lines, and every later exchange would show the
// line before its own.
int argument_with_line_break(int ac, char** av) {
    for (int i = 0; i < ac; ++i)
        if (std::strpbrk(av[i], "\r\n")) return i;
    return -1;
}

}  // namespace

int main(int ac, char** av) {
    guard_std_streams();
    if (ac < 3) {
        std::cerr << "USAGE: " << (ac > 0 && av[0] ? av[0] : "bounceclient")
                  << " remote-host portno string...\n";
        return 1;
    }

    if (const int i = argument_with_line_break(ac, av); i >= 0) {
        std::cerr << av[0] << ": argument " << i << " holds a line break (CR or LF)" << std::endl;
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
        e << av[i] << std::endl;
        if (!showReturned(e)) {
            std::cerr << av[0] << ": the echo ended early: the server closed the connection"
                      << " before the line came back whole" << std::endl;
            return 1;
        }
    }
    return 0;
}
