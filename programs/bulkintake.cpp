// bulkintake: compares the bytes received on one connection with a local
// file, in blocks of pseudo-random size, and reports every block that
// differs in length or (ignoring the case of letters) in content.
#include <fstream>
#include <iostream>

#include "crtplat.h"
#include "sockinet.h"

namespace {

constexpr int extra = 45;
constexpr int bufsiz = 16384;

// Static, so they start zero and keep their bytes from block to block: after
// a short read from the connection the rest of buf2 is what an earlier block
// left there.
char buf[bufsiz + extra];
char buf2[bufsiz + extra];

// 45 .. 16429: sometimes below, sometimes above the buffer's 8192-byte area.
int block_size() { return extra + rand15() * bufsiz / RAND15_MAX; }

}  // namespace

int main(int argc, char** argv) {
    check_std_streams_at_exit();
    if (argc < 2) {
        std::cerr << "USAGE: " << argv[0] << " filename" << std::endl;
        return 1;
    }

    sockinetbuf sin(sockbuf::sock_stream, 0, 3);
    sin.bind(0);
    std::cout << "localhost = " << sin.localhost() << std::endl;
    std::cout << "localport = " << sin.localport() << std::endl;
    sin.listen(5);
    std::cout << "listen completes." << std::endl;

    bisockinet s(sin.accept());
    std::cout << "accept completes." << std::endl;

    // A file that cannot be opened leaves `in` failed: no block is read.
    std::ifstream in(argv[1], std::ios::in | std::ios::binary);
    while (in.good()) {
        const int size = block_size();
        std::cout << "Using bufsize = " << size << "." << std::endl;

        in.read(buf, size);
        const int count = static_cast<int>(in.gcount());
        // Once the connection has ended every read gets 0 bytes at once.
        s.read(buf2, count);
        const int scount = static_cast<int>(s.gcount());

        if (scount != count) {
            std::cout << "file mismatch." << std::endl;
            std::cout << " count=" << count << " scount=" << scount << std::endl;
        }
        if (memicmp(buf, buf2, static_cast<std::size_t>(count)) != 0)
            std::cout << "file mismatch." << std::endl;
    }
    in.close();
    return 0;
}
