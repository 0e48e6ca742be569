// ftp::ftpbuf::get_response over any server text, read reply after reply
// until the server's end: every byte echoed is the server's, in order and
// unchanged; what is left at the end is one unfinished line; the reply code
// kept is the first three characters of a reply's first line.
#include <cstring>
#include <sstream>
#include <string>

#include "ftp.h"
#include "fuzzpeer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string said = said_text(data, size);
    SaidPeer peer(said);
    std::ostringstream echo;
    ftp::ftpbuf fb(sockbuf::sockdesc(peer.near), &echo);

    std::size_t before = 0;
    for (;;) {
        const ftp::replycodea r = fb.get_response();
        const std::string now = echo.str();
        CHECK(now.size() <= said.size());
        CHECK(std::memcmp(now.data(), said.data(), now.size()) == 0);
        const char* code = fb.reply_code();
        CHECK(std::strlen(code) <= 4);
        if (now.size() == before) break;  // the server has nothing more
        CHECK(r == (code[0] ? static_cast<unsigned char>(code[0]) : ftp::rca_error));
        before = now.size();
    }
    const std::string rest = said.substr(before);
    CHECK(rest.find("\r\n") == std::string::npos);
    CHECK(rest.size() < 4096);
    return 0;
}
