// sockunixaddr over any path text: a path of up to 107 characters is kept
// whole and terminated, a longer one is refused with sockerr 10063 and never
// copied; a copy of an address whose sun_path was filled to the last byte is
// still terminated; the empty path is refused by bind and connect. Nothing
// here touches the file system.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>

#include "fuzzpeer.h"
#include "sockunix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    const bool raw = fdp.ConsumeBool();
    const std::string text = fdp.ConsumeRemainingBytesAsString();
    const char* path = text.c_str();  // up to its first NUL, as a caller's text
    const std::size_t len = std::strlen(path);

    if (raw) {
        // Whatever a caller wrote into the public record, the copy ends with NUL.
        sockunixaddr a(nullptr);
        std::memset(a.sun_path, 'x', sizeof a.sun_path);
        std::memcpy(a.sun_path, text.data(),
                    text.size() < sizeof a.sun_path ? text.size() : sizeof a.sun_path);
        const sockunixaddr copy(a);
        CHECK(copy.family() == AF_UNIX);
        CHECK(copy.sun_path[sizeof copy.sun_path - 1] == '\0');
        CHECK(std::memcmp(copy.sun_path, a.sun_path, sizeof a.sun_path - 1) == 0);
        CHECK(copy.size() == static_cast<int>(sizeof(sockaddr_un)));
        return 0;
    }

    try {
        sockunixaddr a(path);
        CHECK(len <= 107);
        CHECK(a.family() == AF_UNIX);
        CHECK(std::strcmp(a.sun_path, path) == 0);
        for (std::size_t i = len; i < sizeof a.sun_path; ++i) CHECK(a.sun_path[i] == '\0');
        CHECK(a.size() == static_cast<int>(sizeof(sockaddr_un)));
        CHECK(a.addr() == reinterpret_cast<sockaddr*>(a.addr_un()));

        sockunixaddr b("placeholder");
        b = a;
        CHECK(std::strcmp(b.sun_path, path) == 0);

        if (len == 0) {
            // No file could ever carry the empty name: refused before any call.
            sockunixbuf sb(sockbuf::sock_stream, 0, 3);
            for (int which = 0; which < 2; ++which) {
                try {
                    if (which == 0)
                        sb.bind(a);
                    else
                        sb.connect(a);
                    CHECK(!"the empty path was taken");
                } catch (const sockerr& e) {
                    CHECK(e.serrno() == 10022);
                }
            }
        }
    } catch (const sockerr& e) {
        CHECK(len > 107);
        CHECK(e.serrno() == 10063);
    }
    return 0;
}
