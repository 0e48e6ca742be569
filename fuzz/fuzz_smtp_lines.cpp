// smtp::get_response(buf, len) and the reply printer over any server text,
// delivered in any pieces and pauses (fuzzpeer.h; the control segment
// starts the text, after the room and the printer choice taken from the
// input's end), with any line room from 1 up: each line fits the caller's
// array (which is exactly len bytes, so the sanitizer sees any overrun),
// "more follows" is said only for a fourth character '-', and reading ends.
// With a receive time-out of 0 a line not all at hand fails with 10060; the
// reader then goes on with the next call.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fuzzpeer.h"
#include "fuzzsmtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzRun run;
    FuzzedDataProvider fdp(data, size);
    const int len = fdp.ConsumeIntegralInRange<int>(1, 300);
    const bool printer = fdp.ConsumeBool();
    const PacedText text = paced_text(fdp.ConsumeRemainingBytesAsString());
    const std::string& said = text.said;
    SaidPeer peer(text);
    PairSmtpBuf sb(nullptr, peer.near);
    PairSmtp s(&sb);
    if (text.pacing.quick_timeout) sb.recvtimeout(0);

    if (printer) {
        // One whole reply, the way mailsend shows it.
        std::ostringstream out;
        try {
            out << s;
        } catch (const sockerr& e) {
            CHECK(text.pacing.quick_timeout && e.serrno() == 10060);
        }
        return 0;
    }
    // Each call takes at least one character, fails, or times out; the bound
    // only turns a reader that stopped advancing into a failure.
    std::size_t timeouts = 0;
    for (std::size_t calls = 0; calls <= said.size() + 1 + timeouts; ++calls) {
        std::vector<char> buf(static_cast<std::size_t>(len));
        int more;
        try {
            more = s.get_response(buf.data(), len);
        } catch (const sockerr& e) {
            CHECK(text.pacing.quick_timeout && e.serrno() == 10060);
            CHECK(++timeouts < 10000);
            s.clear();
            wait_readable(peer.near);
            continue;
        }
        CHECK(std::memchr(buf.data(), '\0', buf.size()) != nullptr);
        CHECK(more == 0 || (more == 1 && len >= 8 && buf[3] == '-'));
        if (!s) return 0;
    }
    CHECK(!"the reader stopped advancing");
    return 0;
}
