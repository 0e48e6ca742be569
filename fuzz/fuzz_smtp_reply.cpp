// smtp::smtpbuf's reply reader over any server text, delivered in any pieces
// and pauses (fuzzpeer.h): one command after another, each reading a whole
// reply into the echo stream, until the server's end, where the reply that
// cannot come fails with 10057. Each command first drops the reply data
// still buffered, so the replies echoed are pieces of the server's text:
// each one unchanged, in order, and ended by CR LF unless the server's end
// or a time-out cut it. Every command went out whole. With a receive
// time-out of 0 a reply not all at hand fails with 10060 after echoing the
// lines it had; the next command goes on.
#include <cstring>
#include <sstream>
#include <string>

#include "fuzzpeer.h"
#include "fuzzsmtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzRun run;
    const PacedText text = paced_text(data, size);
    const std::string& said = text.said;
    SaidPeer peer(text);
    std::ostringstream echo;
    PairSmtpBuf sb(&echo, peer.near);
    if (text.pacing.quick_timeout) sb.recvtimeout(0);

    std::size_t before = 0;  // echo so far
    std::size_t at = 0;      // where in the server's text the last reply ended
    std::string commands;
    for (std::size_t round = 0;; ++round) {
        CHECK(round < said.size() + 10000);
        bool ended = false, whole = true;
        try {
            sb.noop();
        } catch (const sockerr& e) {
            whole = false;
            if (e.serrno() == 10057) {
                ended = true;
            } else {
                CHECK(text.pacing.quick_timeout && e.serrno() == 10060);
                wait_readable(peer.near);
            }
        }
        commands += peer.heard();  // drained, so the commands never fill the pair
        const std::string now = echo.str();
        const std::string reply = now.substr(before);
        CHECK(!whole || reply.size() >= 2);
        if (!reply.empty()) {
            const std::size_t found = said.find(reply, at);
            CHECK(found != std::string::npos);
            at = found + reply.size();
            // A reply read to its end ends with its last line's CR LF.
            CHECK(!whole || reply.compare(reply.size() - 2, 2, "\r\n") == 0);
            before = now.size();
        }
        if (ended) break;
    }
    CHECK(commands.size() % 6 == 0);
    for (std::size_t c = 0; c < commands.size(); c += 6)
        CHECK(commands.compare(c, 6, "NOOP\r\n") == 0);
    return 0;
}
