// The reply reader of siteroster over any reply from the host-name server,
// delivered in any pieces and pauses (fuzzpeer.h): lines of any length, with
// or without BEGIN and END, continuation lines, NULs, a reply cut short. The
// reader ends, leaves the receive time-out as it found it, prints only the
// server's text, and overruns nothing. When no silence can end the reply,
// what it prints is exactly the reply's lines up to the one that ends it,
// each in pieces of at most 1022 characters: only a line's beginning decides
// whether the reply goes on. The program's source is compiled in with main
// renamed. Its 30-second silence that ends a reply is cut to 0 seconds when
// the control segment asks for the short time-out: the silence then comes at
// the first pause of the server, and the path that prints the text read
// before it runs.
#include <cctype>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "crtplat.h"
#include "fuzzpeer.h"
#include "sockinet.h"

namespace {

int silence = 30;

// The program's time-outs as set; its own silence as the fuzzer chose it.
int fuzz_silence(int t) { return t == 30 ? silence : t; }

}  // namespace

namespace siteroster_program {
#define main main_
#define recvtimeout(t) recvtimeout(fuzz_silence(t))
#include "../programs/siteroster.cpp"
#undef recvtimeout
#undef main
}  // namespace siteroster_program

namespace {

// The program's output: each line it printed, without its line end.
std::string printed_text(const std::string& said) {
    std::string text;
    for (char c : said)
        if (c != '\n' && c != '\r' && c != '\0') text.push_back(c);
    return text;
}

// What the reader prints of said when only the end of the text can cut the
// reply short.
std::string printed_reply(const std::string& said) {
    std::string out;
    bool first = true;
    bool begun = false;
    for (std::size_t at = 0; at < said.size();) {
        const std::size_t lf = said.find('\n', at);
        const std::string line = said.substr(at, lf == std::string::npos ? lf : lf - at);
        at = lf == std::string::npos ? said.size() : lf + 1;
        std::size_t p = 0;
        do {
            out += line.substr(p, 1022) + '\n';
            p += 1022;
        } while (p < line.size());
        bool last = false;
        if (first)
            begun = line.compare(0, 5, "BEGIN") == 0;
        else
            last = begun ? line.compare(0, 3, "END") == 0
                         : line.empty() || !std::isspace(static_cast<unsigned char>(line[0]));
        first = false;
        if (last) break;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzRun run;
    const PacedText text = paced_text(data, size);
    silence = text.pacing.quick_timeout ? 0 : 30;
    std::ostringstream out;
    std::streambuf* const saved = std::cout.rdbuf(out.rdbuf());
    {
        SaidPeer peer(text);
        biosockinet s{sockbuf::sockdesc(peer.near)};
        s->recvtimeout(3);
        siteroster_program::get_text(s);
        CHECK(s->recvtimeout(-1) == 3);
    }
    std::cout.rdbuf(saved);
    // Every character printed, line ends aside, is the server's, in order:
    // the lines are pieces of its text and nothing is printed twice.
    // Without pauses, or with the full silence, the end of the text is all
    // that can cut the reply short.
    if (!text.pacing.quick_timeout || text.pacing.steps.empty())
        CHECK(out.str() == printed_reply(text.said));
    const std::string shown = printed_text(out.str());
    const std::string server = printed_text(text.said);
    std::size_t at = 0;
    for (char c : shown) {
        at = server.find(c, at);
        CHECK(at != std::string::npos);
        ++at;
    }
    return 0;
}
