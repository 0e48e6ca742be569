// fromchild COMMAND
// Starts COMMAND (one argument: the child's whole command line) with its
// standard output on a pipe, and copies what it writes to this program's
// standard output until the child has closed its output.
#include <iostream>

#include "crtplat.h"
#include "upipe.h"

namespace {
const int size = 4096;
char block[size];
}  // namespace

int main(int argc, char* argv[]) {
    check_std_streams_at_exit();
    ufromchildstream child(argc > 1 ? argv[1] : nullptr, 512);
    while (child.good()) {
        child.read(block, size);
        std::cout.write(block, child.gcount());
    }
    return 0;
}
