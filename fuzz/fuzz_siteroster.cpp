// The reply reader of siteroster over any reply from the host-name server:
// lines of any length, with or without BEGIN and END, continuation lines,
// NULs, a reply cut short. The reader ends, leaves the receive time-out as
// it found it, and overruns nothing. The program's source is compiled in
// with main renamed.
#include <cctype>
#include <cstring>
#include <iostream>
#include <string>

#include "fuzzpeer.h"
#include "sockinet.h"

namespace siteroster_program {
#define main main_
#include "../programs/siteroster.cpp"
#undef main
}  // namespace siteroster_program

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QuietStdout quiet;
    SaidPeer peer(said_text(data, size));
    biosockinet s{sockbuf::sockdesc(peer.near)};
    s->recvtimeout(3);
    siteroster_program::get_text(s);
    CHECK(s->recvtimeout(-1) == 3);
    return 0;
}
