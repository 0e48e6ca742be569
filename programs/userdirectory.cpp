// userdirectory: asks a whois server about a user and prints its answer up
// to the end of the connection, then an empty line. A server that closes
// without a line of answer makes it say so and end with status 1.
//
//   userdirectory [ -l ] user_name
//
// Without the option the public server is asked, with "-l" the local one.
#include <cstring>
#include <iostream>

#include "classicio.h"
#include "crtplat.h"
#include "sockinet.h"

namespace {

// The public whois server, which is also the public host-name server, and
// the local whois server, by its numeric address.
constexpr const char* public_server = "names.seqio.test";
constexpr const char* local_server = "127.0.0.1";

// Lines are read with a count of 1023, so at most 1022 characters at a time;
// a longer one comes in pieces, each printed as a line of its own.
constexpr int line_size = 1024;
constexpr int line_count = line_size - 1;

int usage(const char* prog) {
    std::cerr << "USAGE: " << prog << " [ -l ] user_name\n";
    return 1;
}

}  // namespace

int main(int ac, char** av) {
    guard_std_streams();
    if (ac != 2 && ac != 3) return usage(av[0]);

    biosockinet sio(sockbuf::sock_stream);
    const char* user;
    if (ac == 3) {
        // Only the first two characters of the option count.
        if (av[1][0] != '-' || av[1][1] != 'l') return usage(av[0]);
        user = av[2];
    } else {
        user = av[1];
    }
    // A line break would end the query early and send the rest as another.
    if (std::strpbrk(user, "\r\n")) {
        std::cerr << av[0] << ": user name holds a line break" << std::endl;
        return 1;
    }
    sio->connect(ac == 3 ? local_server : public_server, "whois", "tcp");
    sio << user << "\r\n" << std::flush;

    char buf[line_size];
    piece_reader lines(buf, line_count);
    bool heard = false;
    for (line_piece piece; (piece = lines.next(sio)).len > 0 || piece.ended; heard = true)
        print_piece(std::cout, lines, buf, piece.len);
    std::cout << std::endl;
    if (!heard) {
        std::cerr << av[0] << ": no reply: the server closed the connection" << std::endl;
        return 1;
    }
    return 0;
}
