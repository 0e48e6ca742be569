// try: a stream holding its own Internet socket buffer stands where a socket
// stream reference or pointer is expected. No input or output.
#include "crtplat.h"
#include "sockinet.h"

namespace {

void x(iosockstream&) {}

}  // namespace

int main() {
    guard_std_streams();
    biosockinet sio(sockbuf::sock_stream, 0);
    [[maybe_unused]] iosockstream& s1 = sio;
    [[maybe_unused]] iosockstream* s1p = &sio;
    x(sio);
    return 0;
}
