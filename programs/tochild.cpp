// tochild COMMAND
// Starts COMMAND (one argument: the child's whole command line) with its
// standard input on a pipe, and copies this program's standard input into
// it. Does not wait for the child. A child that stops reading ends this
// program with "Can not write.".
#include <iostream>

#include "crtplat.h"
#include "upipe.h"

namespace {
const int size = 4096;
char block[size];
}  // namespace

int main(int argc, char* argv[]) {
    check_std_streams_at_exit();
    utochildstream child(argc > 1 ? argv[1] : nullptr, 512);
    // The test comes before each read, so the last, partial block is still
    // passed on.
    while (std::cin.good()) {
        std::cin.read(block, size);
        child.write(block, std::cin.gcount());
    }
    // Leaving writes what is still buffered and closes the pipe: the child
    // sees the end of its input.
    return 0;
}
