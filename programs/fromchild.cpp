// fromchild COMMAND
// Starts COMMAND (one argument: the child's whole command line) with its
// standard output on a pipe, and copies what it writes to this program's
// standard output until the child has closed its output. Ends after the
// child has ended; a child that failed or was killed ends this program with
// a message and status 1.
#include <cerrno>
#include <cstring>
#include <iostream>

#include "crtplat.h"
#include "spawnplat.h"
#include "upipe.h"

namespace {
const int size = 4096;
char block[size];

// 0 when the child exited with status 0; otherwise a line on the error
// stream, and 1.
int awaitChild(const char* self, const char* command, IProcessId id) {
    ChildEnd end;
    if (waitchild(id, &end) != 0) {
        std::cerr << self << ": can not wait for '" << command << "': " << std::strerror(errno)
                  << std::endl;
        return 1;
    }
    if (end.succeeded()) return 0;
    std::cerr << self << ": '" << command << "' " << describe(end) << std::endl;
    return 1;
}
}  // namespace

int main(int argc, char* argv[]) {
    check_std_streams_at_exit();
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
    return awaitChild(argv[0], command, id);
}
