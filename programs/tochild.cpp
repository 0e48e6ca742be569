// tochild COMMAND
// Starts COMMAND (one argument: the child's whole command line) with its
// standard input on a pipe, and copies this program's standard input into
// it. Ends after the child has ended; a child that failed or was killed
// ends this program with a message and status 1. A child that stops
// reading ends this program with "Can not write.".
#include <iostream>

#include "crtplat.h"
#include "spawnplat.h"
#include "upipe.h"

namespace {
const int size = 4096;
char block[size];
}  // namespace

int main(int argc, char* argv[]) {
    guard_std_streams();
    const char* const command = argc > 1 ? argv[1] : nullptr;
    IProcessId id;
    {
        utochildstream child(command, 512);
        id = child;
        // The test comes before each read, so the last, partial block is
        // still passed on.
        while (std::cin.good()) {
            std::cin.read(block, size);
            child.write(block, std::cin.gcount());
        }
        // Leaving writes what is still buffered and closes the pipe: the
        // child sees the end of its input, so the wait below can end.
    }
    // A failed write never gets here: its exception ends the program at
    // once, without waiting for a child that stopped reading but may run on.
    return await_child(id, command);
}
