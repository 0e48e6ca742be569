// The SMTP body encoder over any text, given whole, in the blocks of a file,
// or as a whole message: every LF goes out as part of a CR LF, and decoding
// what goes out (CR LF back to LF, a doubled leading period back to one)
// gives the text back with its line ends as LF (a text's own CR LF goes out
// as it is); the message's end mark is found only where the client put it,
// and a message adds a line end only to a text that does not end with one.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>

#include <string>

#include "fuzzpeer.h"
#include "fuzzsmtp.h"

namespace {

std::string decode(const std::string& wire) {
    std::string text;
    bool atLineStart = true;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        if (wire[i] == '\r' && i + 1 < wire.size() && wire[i + 1] == '\n') {
            text.push_back('\n');
            ++i;
            atLineStart = true;
            continue;
        }
        CHECK(wire[i] != '\n');  // no bare LF
        if (atLineStart && wire[i] == '.') {
            CHECK(i + 1 < wire.size() && wire[i + 1] == '.');  // every leading period doubled
            ++i;
        }
        text.push_back(wire[i]);
        atLineStart = false;
    }
    return text;
}

// The text with its CR LF line ends as LF: what decoding gives back.
std::string lf_lines(const std::string& text) {
    std::string lf;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lf.push_back(text[i]);
    return lf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    const int form = fdp.ConsumeIntegralInRange<int>(0, 2);
    const std::string text = fdp.ConsumeRemainingBytesAsString().substr(0, 32 * 1024);
    SaidPeer peer("");
    PairSmtpBuf sb(nullptr, peer.near);

    std::string wire;
    if (form == 0) {
        sb.send_buf(text.data(), static_cast<int>(text.size()));
        sb.sync();
        wire = peer.heard();
    } else {
        if (form == 1) {
            sb.data(text.data(), static_cast<int>(text.size()));
        } else {
            // The file form reads in blocks: a line may begin in one block and
            // its period come in the next.
            const int fd = ::memfd_create("body", MFD_CLOEXEC);
            CHECK(fd >= 0);
            CHECK(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
            const std::string path = "/proc/self/fd/" + std::to_string(fd);
            sb.data(path.c_str());
            ::close(fd);
        }
        const std::string all = peer.heard();
        const std::string head = "DATA\r\n", tail = "\r\n.\r\n", dot = ".\r\n";
        CHECK(all.size() >= head.size() + dot.size());
        CHECK(all.compare(0, head.size(), head) == 0);
        // The end mark is CR LF "." CR LF, its CR LF the body's own last
        // line end when it has one (or "DATA"'s, for an empty body).
        CHECK(all.compare(all.size() - tail.size(), tail.size(), tail) == 0);
        // The server takes the message to end at the first CR LF "." CR LF.
        CHECK(all.find(tail, head.size() - 2) == all.size() - tail.size());
        wire = all.substr(head.size(), all.size() - head.size() - dot.size());
        // What the server stores: the text, with a line end added only when
        // it did not end with one.
        if (!text.empty() && text.back() != '\n') {
            CHECK(wire.size() >= 2 && wire.compare(wire.size() - 2, 2, "\r\n") == 0);
            wire.resize(wire.size() - 2);
        }
    }
    CHECK(decode(wire) == lf_lines(text));
    return 0;
}
