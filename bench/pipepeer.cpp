// The child program of the pipe benchmarks, the same for every parent:
//   pipepeer source BYTES BLOCK   writes BYTES bytes to standard output in
//                                 BLOCK-byte writes
//   pipepeer sink BYTES BLOCK     reads standard input to its end in
//                                 BLOCK-byte reads; status 1 unless exactly
//                                 BYTES arrived
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const long long bytes = std::atoll(argv[2]);
    const long block = std::atol(argv[3]);
    if (bytes < 0 || block <= 0) return 2;
    std::vector<char> buf(static_cast<size_t>(block), 'p');
    if (std::strcmp(argv[1], "source") == 0) {
        for (long long left = bytes; left > 0;) {
            const ssize_t n =
                ::write(1, buf.data(), static_cast<size_t>(left < block ? left : block));
            if (n <= 0) return 1;
            left -= n;
        }
        return 0;
    }
    if (std::strcmp(argv[1], "sink") == 0) {
        long long got = 0;
        for (ssize_t n; (n = ::read(0, buf.data(), static_cast<size_t>(block))) != 0; got += n)
            if (n < 0) return 1;
        return got == bytes ? 0 : 1;
    }
    return 2;
}
