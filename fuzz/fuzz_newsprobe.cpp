// The dialogue of newsprobe over any server text, delivered in any pieces
// and pauses (fuzzpeer.h): greeting, HELP reply, help text ended by a lone
// dot (doubled leading dots, long lines, NULs, a text cut short), goodbye.
// The program runs its whole dialogue after the connect and overruns
// nothing; what it sends and its status follow from the server's whole
// lines: HELP once a greeting line came whole, the text read only after a
// 100 reply and ended only by a whole line "." or ".\r", QUIT once that is
// done, and status 0 only when QUIT got a reply. The program's source is
// compiled in with main renamed; it sets no receive time-out, so the
// control segment's time-out has no effect here.
#include <cctype>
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

namespace {

// The server's text line by line: each line without its LF, and whether
// the LF came (a last line cut short has none).
class Lines {
public:
    explicit Lines(const std::string& said) : said_(said) {}
    bool next(std::string& line, bool& ended) {
        if (at_ >= said_.size()) return false;
        const std::size_t lf = said_.find('\n', at_);
        ended = lf != std::string::npos;
        line = said_.substr(at_, ended ? lf - at_ : std::string::npos);
        at_ = ended ? lf + 1 : said_.size();
        return true;
    }

private:
    const std::string& said_;
    std::size_t at_ = 0;
};

struct Dialogue {
    std::string sent;
    int status = 1;
};

Dialogue expected(const std::string& said) {
    Dialogue d;
    Lines lines(said);
    std::string line;
    bool ended = false;
    // A reply cut short by the server's close leaves nothing to answer.
    if (!lines.next(line, ended) || !ended) return d;
    d.sent += "HELP\r\n";
    if (!lines.next(line, ended) || !ended) return d;
    const bool text = line.compare(0, 3, "100") == 0 &&
                      (line.size() == 3 || !std::isdigit(static_cast<unsigned char>(line[3])));
    if (text) {
        do {
            if (!lines.next(line, ended)) return d;
        } while (!ended || (line != "." && line != ".\r"));
    }
    d.sent += "QUIT\r\n";
    if (lines.next(line, ended)) d.status = 0;
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzRun run;
    const PacedText text = paced_text(data, size);
    QuietStdout quiet;
    std::streambuf* const errors = std::cerr.rdbuf(std::cout.rdbuf());
    SaidPeer peer(text);
    int status;
    {
        biosockinet s{sockbuf::sockdesc(peer.near)};
        status = newsprobe_program::dialogue(s, "newsprobe");
    }
    std::cerr.rdbuf(errors);
    const Dialogue want = expected(text.said);
    CHECK(peer.heard() == want.sent);
    CHECK(status == want.status);
    return 0;
}
