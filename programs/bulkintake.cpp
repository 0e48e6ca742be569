// bulkintake: compares the bytes received on one connection with a local
// file, in blocks of pseudo-random size, and reports every block that
// differs in length or (ignoring the case of letters) in content, and any
// bytes the peer sends past the end of the file. The status is 1 when
// anything differed, or when the file cannot be read: then nothing is
// accepted.
#include <fstream>
#include <iostream>
#include <string>

#include "crtplat.h"
#include "sockinet.h"

namespace {

constexpr int extra = 45;
constexpr int bufsiz = 16384;

// Past the file, the peer is taken to be done once it has sent nothing for
// this long without closing.
constexpr int trailing_silence = 5;

// Static, so they start zero and keep their bytes from block to block: after
// a short read from the connection the rest of buf2 is what an earlier block
// left there.
char buf[bufsiz + extra];
char buf2[bufsiz + extra];

// 45 .. 16429: sometimes below, sometimes above the buffer's 8192-byte area.
int block_size() { return extra + rand15() * bufsiz / RAND15_MAX; }

// The bytes the peer sends after the file's: counted until it closes, or
// falls silent. A connection that has ended already has none.
long long trailing_bytes(bisockinet& s) {
    s->recvtimeout(trailing_silence);
    long long n = 0;
    try {
        for (;;) {
            // What the buffer holds already, then a wait for more.
            const std::streamsize got = s.readsome(buf2, sizeof buf2);
            if (got > 0) {
                n += got;
                continue;
            }
            if (s.peek() == EOF) break;
        }
    } catch (const sockerr& e) {
        if (e.serrno() != 10060) throw;
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    guard_std_streams();
    if (argc < 2) {
        std::cerr << "USAGE: " << argv[0] << " filename" << std::endl;
        return 1;
    }

    // The file first: without it nothing can be compared, so no connection
    // is taken. A directory opens, and only its first read fails.
    std::ifstream in;
    const std::string why = open_readable(in, argv[1], std::ios::in | std::ios::binary);
    if (!why.empty()) {
        std::cerr << argv[0] << ": " << why << std::endl;
        return 1;
    }
    in.exceptions(std::ios::goodbit);
    in.clear();  // an empty file still gives its one block of 0 bytes

    sockinetbuf sin(sockbuf::sock_stream, 0, 3);
    sin.bind(0);
    std::cout << "localhost = " << sin.localhost() << std::endl;
    std::cout << "localport = " << sin.localport() << std::endl;
    sin.listen(5);
    std::cout << "listen completes." << std::endl;

    bisockinet s(sin.accept());
    std::cout << "accept completes." << std::endl;

    bool mismatch = false;
    while (in.good()) {
        const int size = block_size();
        std::cout << "Using bufsize = " << size << "." << std::endl;

        in.read(buf, size);
        const int count = static_cast<int>(in.gcount());
        // Once the connection has ended every read gets 0 bytes at once. A
        // read cut short by a failure (a reset) delivers its bytes and keeps
        // the failure for the next read, which must be made to report it.
        s.clear();
        s.read(buf2, count);
        const int scount = static_cast<int>(s.gcount());

        if (scount != count) {
            std::cout << "file mismatch." << std::endl;
            std::cout << " count=" << count << " scount=" << scount << std::endl;
            mismatch = true;
        }
        if (memicmp(buf, buf2, static_cast<std::size_t>(count)) != 0) {
            std::cout << "file mismatch." << std::endl;
            mismatch = true;
        }
    }
    in.close();

    // A stream longer than the file differs from it too.
    s.clear();
    if (const long long more = trailing_bytes(s); more > 0) {
        std::cout << "file mismatch." << std::endl;
        std::cout << " count=0 scount=" << more << std::endl;
        mismatch = true;
    }
    if (mismatch) {
        std::cerr << argv[0] << ": the bytes received differ from " << argv[1] << std::endl;
        return 1;
    }
    return 0;
}
