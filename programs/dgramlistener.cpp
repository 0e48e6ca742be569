// dgramlistener: prints the words of one counted word datagram received on
// UDP port 2000.
#include <iostream>
#include <string>

#include "crtplat.h"
#include "sockinet.h"

int main(int, char** argv) {
    guard_std_streams();
    bisockinet isin(sockbuf::sock_dgram, 0);
    isin->bind(2000);
    std::cout << "localhost = " << isin->localhost() << std::endl;
    std::cout << "localport = " << isin->localport() << std::endl;

    // A count that is missing or negative would leave the word loop below
    // with nothing sensible to count down: such a datagram ends the run.
    int n = 0;
    if (!(isin >> n)) {
        std::cerr << argv[0] << ": the datagram does not begin with a valid word count"
                  << std::endl;
        return 1;
    }
    if (n < 0) {
        std::cerr << argv[0] << ": negative word count " << n << std::endl;
        return 1;
    }

    std::cout << argv[0] << ": ";
    std::string word;
    for (int i = 0; i < n; ++i) {
        // Each word is taken whole, however long.
        // An empty datagram reads as the end of the stream, after which no
        // word can come: the run ends there instead of counting on.
        if (!(isin >> word)) {
            std::cout << std::endl;
            std::cerr << argv[0] << ": the datagrams ended after " << i << " of " << n << " words"
                      << std::endl;
            return 1;
        }
        std::cout << word << ' ';
    }
    std::cout << std::endl;
    return 0;
}
