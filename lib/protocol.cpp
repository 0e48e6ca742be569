#include "protocol.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "doscalls.h"
#include "sockops.h"

// ---- the thread function ----

protocol::protocolbuf::ProtocolThreadFn::ProtocolThreadFn(protocolbuf& pb,
                                                          sockbuf::sockdesc client_sock)
    : pb(pb), client_sock(client_sock) {}

protocol::protocolbuf::ProtocolThreadFn::~ProtocolThreadFn() {}

void protocol::protocolbuf::ProtocolThreadFn::run() { pb.serve_client_on_thread(client_sock); }

// ---- the protocol buffer ----

// The transport's value is the socket type: the two enumerations agree.
protocol::protocolbuf::protocolbuf(p_name pname, int proto)
    : sockinetbuf(static_cast<sockbuf::type>(pname), proto, 3), pn(pname) {}

protocol::protocolbuf::protocolbuf(const sockbuf::sockdesc& sd, p_name pname)
    : sockinetbuf(sd, 3), pn(pname) {}

protocol::protocolbuf::~protocolbuf() noexcept(false) {}

const char* protocol::protocolbuf::protocol_name() const {
    switch (pn) {
        case tcp:
            return "tcp";
        case udp:
            return "udp";
        default:
            return "";
    }
}

void protocol::protocolbuf::bind(sockAddr& sa) { sockbuf::bind(sa); }

void protocol::protocolbuf::connect(sockAddr& sa) { sockbuf::connect(sa); }

void protocol::protocolbuf::connect() {
    if (pn == nil) SOCKERR_THROW(10043, "protocol::protocolbuf::connect()");
    sockinetbuf::connect(localhost(), rfc_name(), protocol_name());
}

void protocol::protocolbuf::connect(unsigned long addr) {
    if (pn == nil) SOCKERR_THROW(10043, "protocol::protocolbuf::connect(unsigned long)");
    sockinetbuf::connect(addr, rfc_name(), protocol_name());
}

void protocol::protocolbuf::connect(const char* host) {
    if (pn == nil) SOCKERR_THROW(10043, "protocol::protocolbuf::connect(const char*)");
    sockinetbuf::connect(host, rfc_name(), protocol_name());
}

void protocol::protocolbuf::connect(const char* host, int portno) {
    if (pn == nil) SOCKERR_THROW(10043, "protocol::protocolbuf::connect(const char*,int)");
    sockinetbuf::connect(host, portno);
}

const char* protocol::protocolbuf::bindname() const { return ""; }

void protocol::protocolbuf::serve_clients(int portno) { serve_clients_on_thread(portno); }

// A protocol that serves no one still owns the connection it was given.
void protocol::protocolbuf::serve_client_on_thread(sockbuf::sockdesc client_sock) {
    sock_close(client_sock.sock);
}

namespace {

// An accept that failed for a reason outside the listener: the client went
// before it was taken (10053), a signal (10004), or a passing shortage of
// descriptors or memory (10024, 10023, 10055, 10012), which clients ending
// their connections will lift. The loop goes on after these, after a pause
// for a shortage that grows while it lasts, up to a second, so it never
// spins; any other failure ends it.
bool passing_accept_failure(int serrno, int& pause_ms) {
    switch (serrno) {
        case 10053:
        case 10004:
            return true;
        case 10024:
        case 10023:
        case 10055:
        case 10012:
            pause_ms = std::min(pause_ms > 0 ? 2 * pause_ms : 10, 1000);
            DosSleep(static_cast<ULONG>(pause_ms));
            return true;
        default:
            return false;
    }
}

}  // namespace

void protocol::protocolbuf::serve_clients_on_thread(int portno) {
    if (portno < 0) {
        sockinetbuf::bind(0UL, bindname(), protocol_name());
    } else if (portno <= 1024) {
        sockinetbuf::bind(0);
        std::cout << "Host: " << localhost() << std::endl;
        std::cout << "Port: " << localport() << std::endl;
    } else {
        sockinetbuf::bind(0UL, portno);
    }
    listen(5);
    int pause_ms = 0;
    for (;;) {
        int sd;
        try {
            sd = accept().sock;
        } catch (const sockerr& e) {  // already logged
            if (passing_accept_failure(e.serrno(), pause_ms)) continue;
            throw;
        }
        pause_ms = 0;
        const sockbuf::sockdesc client(sd);
        // Until a thread has taken the connection, it is the loop's to close:
        // a client that cannot be given a thread is refused, and the server
        // goes on serving the others.
        ProtocolThreadFn* fn = new (std::nothrow) ProtocolThreadFn(*this, client);
        if (!fn) {
            sock_close(client.sock);
            continue;
        }
        IReference<IThreadFn> ref(fn);  // takes over the count of one
        try {
            IThread thread(ref, IThread::defaultAutoInitGUI());
        } catch (const IOutOfSystemResource&) {  // already logged
            sock_close(client.sock);
        }
    }
}

// ---- reply lines ----

void protocol::protocolbuf::gather_input() {
    char* const g = gbase();
    if (egptr() == gend() && eback() > g) {
        // The read-ahead bytes wait at the start of the region, behind the
        // consumed ones: [read-ahead, consumed, current] becomes
        // [current, read-ahead, consumed].
        const int n = static_cast<int>((gend() - gptr()) + (eback() - g));
        std::rotate(g, gptr(), gend());
        setg(g, g, g + n);
        return;
    }
    const int n = static_cast<int>(egptr() - gptr());
    if (gptr() != g) std::memmove(g, gptr(), static_cast<size_t>(n));
    setg(g, g, g + n);
}

// The buffer refills only when it is empty, so a line that arrives in pieces
// is gathered here: the buffered bytes stay and new ones are read behind them.
int protocol::protocolbuf::line_ahead() {
    if (!gptr()) return 0;  // input shut down
    int searched = 0;       // bytes at gptr() already searched for a line end
    for (;;) {
        const char* const line = gptr();
        const char* p = line + searched;
        const char* const end = egptr();
        while (p < end && (p = static_cast<const char*>(std::memchr(p, '\n', end - p)))) {
            if (p > line && p[-1] == '\r') return static_cast<int>(p + 1 - line);
            ++p;
        }
        searched = static_cast<int>(end - line);
        if (egptr() == gend()) {
            const bool readAhead = eback() > gbase();
            gather_input();
            // The read-ahead bytes now follow the searched ones: the line's
            // end may be among them, so search them before waiting for more.
            if (readAhead) continue;
        }
        if (egptr() == gend()) {
            // No room left: hand over what is there, but keep a last CR whose
            // LF may be on its way.
            const int piece = static_cast<int>(egptr() - gptr()) - (egptr()[-1] == '\r' ? 1 : 0);
            return -piece;
        }
        const int n = readSome(egptr(), static_cast<int>(gend() - egptr()));
        if (n <= 0) return 0;
        setg(eback(), gptr(), egptr() + n);
    }
}

// ---- the stream ----

protocol::~protocol() {}

void protocol::init(protocolbuf* buf) {
    pbp = buf;
    sockstream::init(buf);
}
