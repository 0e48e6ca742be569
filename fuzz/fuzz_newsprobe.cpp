// The dialogue of newsprobe over any server text, delivered in any pieces
// and pauses (fuzzpeer.h): greeting, help text ended by a lone dot (doubled
// leading dots, long lines, NULs, a text cut short), goodbye. The program
// runs its whole dialogue after the connect and overruns nothing; its two
// commands go out whole. The program's source is compiled in with main
// renamed; it sets no receive time-out, so the control segment's time-out
// has no effect here.
#include <iostream>
#include <string>

#include "crtplat.h"
#include "fuzzpeer.h"
#include "sockinet.h"

namespace newsprobe_program {
#define main main_
#include "../programs/newsprobe.cpp"
#undef main
}  // namespace newsprobe_program

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzRun run;
    QuietStdout quiet;
    SaidPeer peer(paced_text(data, size));
    {
        biosockinet s{sockbuf::sockdesc(peer.near)};
        newsprobe_program::send_cmd(nullptr, s);
        newsprobe_program::send_cmd("HELP", s);
        newsprobe_program::get_text(s);
        newsprobe_program::send_cmd("QUIT", s);
    }
    CHECK(peer.heard() == "HELP\r\nQUIT\r\n");
    return 0;
}
