// localsender socket_path_name data...
//
// Connects a stream socket to the path, prints the two words the reader
// greets it with, then sends its own name, the path and the data words on
// one line. A greeting word longer than 127 characters arrives as several
// words; a word that never arrives is left out of the printed line.
#include <iomanip>
#include <iostream>

#include "crtplat.h"
#include "sockunix.h"

int main(int ac, char** av) {
    guard_std_streams();
    if (ac < 2) {
        std::cerr << "USAGE: " << (ac > 0 && av[0] ? av[0] : "localsender")
                  << " socket_path_name data...\n";
        return 1;
    }

    char buf[128];
    biosockunix iosun(sockbuf::sock_stream, 0, 3);
    iosun->connect(av[1]);

    if (iosun >> std::setw(sizeof buf) >> buf) std::cout << buf << ' ';
    if (iosun >> std::setw(sizeof buf) >> buf) std::cout << buf;
    std::cout << std::endl;

    // A greeting cut short marks the stream failed for both directions and
    // leaves the width of the failed extraction set, which would pad the
    // next word written: the words still go out, as given.
    iosun.clear();
    iosun.width(0);
    for (int i = 0; i < ac; ++i) iosun << av[i] << ' ';
    iosun << std::endl;
    return 0;
}
