// netsender: sends a format word and data words to netlistener and prints the
// type words that come back. An argument that is empty or holds white space
// is refused before connecting.
#include <iomanip>
#include <iostream>

#include "crtplat.h"
#include "sockinet.h"

namespace {

void regopen(sockbuf& i) { std::cout << "opened " << (i.is_open() ? "yes" : "no") << std::endl; }

}  // namespace

int main(int argc, char** argv) {
    guard_std_streams();
    if (argc < 3) {
        std::cerr << "USAGE: " << argv[0] << " machinename port "
                  << "format-string data...\n";
        return 1;
    }

    // Every argument from the format word on goes out as a word, and the
    // listener reads them back one per conversion.
    if (!words_cross_whole(argv[0], argc, argv, 3)) return 1;

    const int port = port_number(argv[2]);
    if (port < 0) {
        std::cerr << argv[0] << ": port number out of range (0 to 65535): " << argv[2] << std::endl;
        return 1;
    }

    biosockinet sio(sockbuf::sock_stream, 0);
    regopen(*sio.rdbuf());
    sio->connect(argv[1], port);
    regopen(*sio.rdbuf());

    for (int i = 3; i < argc; ++i) {
        sio << argv[i] << ' ';
        std::cout << "written=" << argv[i] << std::endl;
    }
    sio << std::endl;
    // The request is complete: saying so lets a listener that still waits
    // for items (fewer than the format asks for, or no format word at all)
    // see the end of the input and answer, instead of both sides waiting.
    sio->shutdown(sockbuf::shut_write);

    char buf[256];
    while (sio >> std::setw(sizeof buf) >> buf) std::cout << buf << " =was read." << std::endl;
    std::cout << std::endl;
    return 0;
}
