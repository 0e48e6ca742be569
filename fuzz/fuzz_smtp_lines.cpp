// smtp::get_response(buf, len) and the reply printer over any server text,
// with any line room from 1 up: each line fits the caller's array (which is
// exactly len bytes, so the sanitizer sees any overrun), "more follows" is
// said only for a fourth character '-', and reading ends.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "fuzzpeer.h"
#include "fuzzsmtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    const int len = fdp.ConsumeIntegralInRange<int>(1, 300);
    const bool printer = fdp.ConsumeBool();
    const std::string said = fdp.ConsumeRemainingBytesAsString().substr(0, fuzz_max_said);
    SaidPeer peer(said);
    PairSmtpBuf sb(nullptr, peer.near);
    PairSmtp s(&sb);

    if (printer) {
        // One whole reply, the way mailsend shows it.
        std::ostringstream out;
        out << s;
        return 0;
    }
    // Each call takes at least one character or fails; the bound only turns
    // a reader that stopped advancing into a failure.
    for (std::size_t calls = 0; calls <= said.size() + 1; ++calls) {
        std::vector<char> buf(static_cast<std::size_t>(len));
        const int more = s.get_response(buf.data(), len);
        CHECK(std::memchr(buf.data(), '\0', buf.size()) != nullptr);
        CHECK(more == 0 || (more == 1 && len >= 8 && buf[3] == '-'));
        if (!s) return 0;
    }
    CHECK(!"the reader stopped advancing");
    return 0;
}
