// fromchild COMMAND
// Starts COMMAND (one argument: the child's whole command line) with its
// standard output on a pipe, and copies what it writes to this program's
// standard output until the child has closed its output. Ends after the
// child has ended; a child that failed or was killed ends this program with
// a message and status 1.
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
        ufromchildstream child(command, 512);
        id = child;
        while (child.good()) {
            child.read(block, size);
            std::cout.write(block, child.gcount());
        }
    }
    // The output is complete: pass it on now, not only after a child that
    // closed its output early has ended.
    std::cout.flush();
    return await_child(id, command);
}
