#include "echo.h"

echo::echobuf::echobuf(protocol::p_name pname, int proto) : protocol::protocolbuf(pname, proto) {}

echo::echobuf::echobuf(const sockbuf::sockdesc& sd, protocol::p_name pname)
    : protocol::protocolbuf(sd, pname) {}

echo::echobuf::~echobuf() noexcept(false) {}

const char* echo::echobuf::bindname() const { return "echo"; }
const char* echo::echobuf::rfc_name() const { return "echo"; }
const char* echo::echobuf::rfc_doc() const { return "rfc862"; }

// Runs on the client's own thread: everything lives on this thread's stack,
// and the shared listening buffer is not touched. Each block goes back as it
// arrives, with the direct transfers, past the buffer's areas.
void echo::echobuf::serve_client_on_thread(sockbuf::sockdesc client_sock) {
    echobuf client(client_sock, protocol::nil);  // closes the connection at the end
    char block[1024];
    for (int n; (n = client.read(block, sizeof block)) > 0;) client.write(block, n);
}

void echo::init(echobuf* sb) {
    echobp = sb;
    protocol::init(sb);
}
