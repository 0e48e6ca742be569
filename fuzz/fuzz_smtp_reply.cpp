// smtp::smtpbuf's reply reader over any server text: one command after
// another, each reading a whole reply into the echo stream, until the
// server's end. Each command first drops the reply data still buffered, so
// the replies echoed are pieces of the server's text: each one unchanged,
// in order, and ended by CR LF unless the server's end cut it. Every command
// went out whole.
#include <cstring>
#include <sstream>
#include <string>

#include "fuzzpeer.h"
#include "fuzzsmtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string said = said_text(data, size);
    SaidPeer peer(said);
    std::ostringstream echo;
    PairSmtpBuf sb(&echo, peer.near);

    std::size_t before = 0;  // echo so far
    std::size_t at = 0;      // where in the server's text the last reply ended
    bool cut = false;        // a reply ended without its line end: the server's end came
    std::string commands;
    for (;;) {
        sb.noop();
        commands += peer.heard();  // drained, so the commands never fill the pair
        const std::string now = echo.str();
        if (now.size() == before) break;  // the server's end
        const std::string reply = now.substr(before);
        const std::size_t found = said.find(reply, at);
        CHECK(found != std::string::npos);
        at = found + reply.size();
        CHECK(!cut);
        cut = reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\r\n") != 0;
        before = now.size();
    }
    CHECK(commands.size() % 6 == 0);
    for (std::size_t c = 0; c < commands.size(); c += 6)
        CHECK(commands.compare(c, 6, "NOOP\r\n") == 0);
    return 0;
}
