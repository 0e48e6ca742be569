// ftp::ftpbuf::get_response over any server text, delivered in any pieces
// and pauses (fuzzpeer.h), read reply after reply until the server's end:
// every byte echoed is the server's, in order and unchanged; what is left at
// the end is one unfinished line; the reply code kept is the first three
// characters of a reply's first line. With a receive time-out of 0 a reply
// that is not all at hand fails with 10060 and loses nothing: the next call
// goes on where it stopped.
#include <cstring>
#include <sstream>
#include <string>

#include "ftp.h"
#include "fuzzpeer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzRun run;
    const PacedText text = paced_text(data, size);
    const std::string& said = text.said;
    SaidPeer peer(text);
    std::ostringstream echo;
    ftp::ftpbuf fb(sockbuf::sockdesc(peer.near), &echo);
    if (text.pacing.quick_timeout) fb.recvtimeout(0);

    std::size_t before = 0;
    for (;;) {
        ftp::replycodea r;
        try {
            r = fb.get_response();
        } catch (const sockerr& e) {
            CHECK(text.pacing.quick_timeout && e.serrno() == 10060);
            const std::string now = echo.str();
            CHECK(now.size() <= said.size());
            CHECK(std::memcmp(now.data(), said.data(), now.size()) == 0);
            wait_readable(peer.near);
            continue;
        }
        const std::string now = echo.str();
        CHECK(now.size() <= said.size());
        CHECK(std::memcmp(now.data(), said.data(), now.size()) == 0);
        const char* code = fb.reply_code();
        CHECK(std::strlen(code) <= 4);
        if (now.size() == before) break;  // the server has nothing more
        // A reply cut short by the server's end may count as an error.
        const bool cutByEnd = said.find("\r\n", now.size()) == std::string::npos;
        CHECK(r == (code[0] ? static_cast<unsigned char>(code[0]) : ftp::rca_error) ||
              (cutByEnd && r == ftp::rca_error));
        before = now.size();
    }
    const std::string rest = said.substr(before);
    CHECK(rest.find("\r\n") == std::string::npos);
    CHECK(rest.size() < 4096);
    return 0;
}
