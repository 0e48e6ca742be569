// The typed exchange reader of netlistener over any request, delivered in
// any pieces and pauses (fuzzpeer.h): it never overruns its word arrays, and
// its reply depends on the format word alone, one type word per conversion
// and "received", whatever the items hold and however they arrive. The
// program's source is compiled in with main renamed; it sets no receive
// time-out, so the control segment's time-out has no effect here.
#include <iomanip>
#include <iostream>
#include <string>

#include "crtplat.h"
#include "doscalls.h"
#include "fuzzpeer.h"
#include "sockinet.h"

namespace netlistener_program {
#define main main_
#include "../programs/netlistener.cpp"
#undef main
}  // namespace netlistener_program

namespace {

bool white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The format word as the program reads it (at most 255 characters, up to
// white space), taken as text up to its first NUL.
std::string format_word(const std::string& said) {
    std::size_t at = 0;
    while (at < said.size() && white(said[at])) ++at;
    std::string word;
    while (at < said.size() && !white(said[at]) && word.size() < 255) word.push_back(said[at++]);
    return word.substr(0, word.find('\0'));
}

std::string expected_reply(const std::string& format) {
    std::string reply;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 == format.size()) continue;
        switch (format[++i]) {
            case 'd':
                reply += "INT ";
                break;
            case 'f':
                reply += "DOUBLE ";
                break;
            case 's':
                reply += "STRING ";
                break;
            case 'c':
                reply += "CHAR ";
                break;
            default:
                break;
        }
    }
    return reply + "received\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzRun run;
    const PacedText text = paced_text(data, size);
    QuietStdout quiet;
    SaidPeer peer(text);
    {
        biosockinet s{sockbuf::sockdesc(peer.near)};
        netlistener_program::process_input(s);
    }
    CHECK(peer.heard() == expected_reply(format_word(text.said)));
    return 0;
}
