// The reply reader of siteroster over any reply from the host-name server,
// delivered in any pieces and pauses (fuzzpeer.h): lines of any length, with
// or without BEGIN and END, continuation lines, NULs, a reply cut short. The
// reader ends, leaves the receive time-out as it found it, prints only the
// server's text, and overruns nothing. When no silence can end the reply,
// what it prints is exactly the reply's lines up to the one that ends it,
// each in pieces of at most 1022 characters (a CR alone after a full piece
// is printed with it, as the line's last character): only a line's
// beginning decides whether the reply goes on. It then takes the reply as
// whole exactly when its last line came with its line end and a reply that
// began with BEGIN came to its END line. The program's source is compiled
// in with main renamed. Its 30-second silence that ends a reply is cut to 0
// seconds when the control segment asks for the short time-out: the silence
// then comes at the first pause of the server, and the path that prints the
// text read before it runs.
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

struct Reply {
    std::string printed;
    bool whole = false;
};

// What the reader prints of said, and whether it takes the reply as whole,
// when only the end of the text can cut the reply short.
Reply expected_reply(const std::string& said) {
    Reply r;
    bool first = true;
    bool begun = false;
    bool last = false;
    bool ended = false;
    for (std::size_t at = 0; at < said.size() && !last;) {
        const std::size_t lf = said.find('\n', at);
        ended = lf != std::string::npos;
        const std::string line = said.substr(at, ended ? lf - at : lf);
        at = ended ? lf + 1 : said.size();
        for (std::size_t p = 0;;) {
            std::size_t take = line.size() - p == 1023 && line.back() == '\r' ? 1023 : 1022;
            r.printed += line.substr(p, take) + '\n';
            p += take;
            if (p >= line.size()) break;
        }
        if (first)
            begun = line.compare(0, 5, "BEGIN") == 0;
        else
            last = begun ? line.compare(0, 3, "END") == 0
                         : line.empty() || !std::isspace(static_cast<unsigned char>(line[0]));
        first = false;
    }
    r.whole = !said.empty() && ended && (last || !begun);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzRun run;
    const PacedText text = paced_text(data, size);
    silence = text.pacing.quick_timeout ? 0 : 30;
    std::ostringstream out;
    std::streambuf* const saved = std::cout.rdbuf(out.rdbuf());
    std::string why;
    {
        SaidPeer peer(text);
        biosockinet s{sockbuf::sockdesc(peer.near)};
        s->recvtimeout(3);
        why = siteroster_program::get_text(s);
        CHECK(s->recvtimeout(-1) == 3);
    }
    std::cout.rdbuf(saved);
    // Every character printed, line ends aside, is the server's, in order:
    // the lines are pieces of its text and nothing is printed twice.
    // Without pauses, or with the full silence, the end of the text is all
    // that can cut the reply short.
    if (!text.pacing.quick_timeout || text.pacing.steps.empty()) {
        const Reply want = expected_reply(text.said);
        CHECK(out.str() == want.printed);
        CHECK(why.empty() == want.whole);
    }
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
