// The dialogue of newsprobe over any server text: greeting, help text ended
// by a lone dot (doubled leading dots, long lines, NULs, a text cut short),
// goodbye. The program runs its whole dialogue after the connect and
// overruns nothing; its two commands go out whole. The program's source is
// compiled in with main renamed.
#include <iostream>
#include <string>

#include "fuzzpeer.h"
#include "sockinet.h"

namespace newsprobe_program {
#define main main_
#include "../programs/newsprobe.cpp"
#undef main
}  // namespace newsprobe_program

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QuietStdout quiet;
    SaidPeer peer(said_text(data, size));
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
