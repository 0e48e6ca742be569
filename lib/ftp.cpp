#include "ftp.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "sockops.h"
#include "threadcancel.h"

const char reptype[8][8] = {"A N", "A T", "A C", "E N", "E T", "E C", "I", "L "};
const char filestru[3][8] = {"F", "R", "P"};
const char transmode[3][8] = {"S", "B", "C"};

namespace {

// A line end inside an argument would end the command line early and let the
// rest of the text be taken as further commands.
bool splits_line(const char* arg) { return arg && std::strpbrk(arg, "\r\n"); }

int len(const char* s) { return static_cast<int>(std::strlen(s)); }

// The data listener. Its socket number joins the control connection's in the
// wait for the server's data connection.
class data_listener : public sockinetbuf {
public:
    data_listener() : sockinetbuf(sockbuf::sock_stream, 0, 3) {}
    int number() const { return sock; }
};

// Waits for the server's data connection and returns its socket number, or
// -1 when the control connection (unless it is -1) speaks first: a reply, one
// already buffered when replyAhead, or its end. A pending connection is
// taken first: a fast server's final reply may already follow it.
// The data port is predictable and listens on every address: a connection
// from any host but the server (the control connection's peer) is closed
// unread, and the wait goes on, so no other host can feed or take a transfer.
int accept_from(data_listener& listener, const sockinetaddr& server, int control, bool replyAhead) {
    static const char* const sig =
        "ftp::ftpbuf::ftpdata(int,istream*,ostream*,const char*,const char*)";
    for (;;) {
        int socks[2] = {listener.number(), control};
        int n = os2_select(socks, 1, 0, 0, 0);
        if (n == 0 && !replyAhead) {
            socks[0] = listener.number();
            socks[1] = control;  // a negative number is not waited on
            n = os2_select(socks, 2, 0, 0, -1);
            // A signal's handler ran: accept() would have been taken again.
            if (n == -1 && sock_errno() == 10004) continue;
        }
        if (n == -1) SOCKERR_THROW(sock_errno(), sig);
        if (socks[0] == -1) return -1;
        sockinetaddr from;
        const sockbuf::sockdesc d = listener.accept(from);
        if (from.sin_addr.s_addr == server.sin_addr.s_addr) return d.sock;
        // Released before a pending cancellation can act: the wait after it
        // is where the thread meets it.
        const cancellation_disabled hold;
        sock_close(d.sock);
    }
}

}  // namespace

// ---- construction and identity ----

ftp::ftpbuf::ftpbuf(std::ostream* out, int proto)
    : protocol::protocolbuf(protocol::tcp, proto), o(out) {}

ftp::ftpbuf::ftpbuf(const sockbuf::sockdesc& sd, std::ostream* out)
    : protocol::protocolbuf(sd, protocol::tcp), o(out) {}

ftp::ftpbuf::~ftpbuf() noexcept(false) {}

const char* ftp::ftpbuf::bindname() const { return "ftp"; }
void ftp::ftpbuf::serve_clients(int) {}
const char* ftp::ftpbuf::rfc_name() const { return "ftp"; }
const char* ftp::ftpbuf::rfc_doc() const { return "rfc959"; }

const char* ftp::ftpbuf::reply_code() const { return replycode; }

// ---- replies and commands ----

ftp::replycodea ftp::ftpbuf::get_response() {
    if (ended) return rca_error;
    bool first = true;     // the reply's first line
    bool midLine = false;  // inside a line longer than the get region
    bool ends = false;     // the current line is the reply's last
    for (;;) {
        int n = line_ahead();
        if (n == 0) {
            // The server has closed the connection: this reply cannot be
            // completed, and no later one can come.
            ended = true;
            return rca_error;
        }
        const bool whole = n > 0;
        if (!whole) n = -n;
        const char* const line = gptr();
        if (!midLine) {
            if (first) {
                for (int k = 0; k < 3; ++k) replycode[k] = k < n ? line[k] : '\0';
                replycode[3] = ' ';
                ends = n >= 4 && line[3] == ' ';
                first = false;
            } else {
                ends = n >= 4 && std::memcmp(line, replycode, 4) == 0;
            }
        }
        if (o) o->write(line, n);
        gbump(n);
        midLine = !whole;
        if (whole && ends) break;
    }
    return replycode[0] ? static_cast<replycodea>(replycode[0]) : rca_error;
}

ftp::replycodea ftp::ftpbuf::send_cmd(const char* cmd, const char* arg) {
    if (ended || splits_line(arg)) return rca_error;
    xsputn(cmd, len(cmd));
    if (arg) {
        xsputn(" ", 1);
        xsputn(arg, len(arg));
    }
    xsputn("\r\n", 2);
    // One flush for the whole line; stale reply data is dropped with it.
    sync();
    return get_response();
}

ftp::replycodea ftp::ftpbuf::help() { return send_cmd("HELP", nullptr); }
ftp::replycodea ftp::ftpbuf::noop() { return send_cmd("NOOP", nullptr); }
ftp::replycodea ftp::ftpbuf::quit() { return send_cmd("QUIT", nullptr); }
ftp::replycodea ftp::ftpbuf::abort() { return send_cmd("ABOR", nullptr); }
ftp::replycodea ftp::ftpbuf::user(const char* name) { return send_cmd("USER", name); }
ftp::replycodea ftp::ftpbuf::passwd(const char* pw) { return send_cmd("PASS", pw); }
ftp::replycodea ftp::ftpbuf::acct(const char* account) { return send_cmd("ACCT", account); }
ftp::replycodea ftp::ftpbuf::cd(const char* dir) { return send_cmd("CWD", dir); }
ftp::replycodea ftp::ftpbuf::pwd() { return send_cmd("PWD", nullptr); }
ftp::replycodea ftp::ftpbuf::system() { return send_cmd("SYST", nullptr); }
ftp::replycodea ftp::ftpbuf::status() { return send_cmd("STAT", nullptr); }

ftp::replycodea ftp::ftpbuf::server_port(int portno) {
    char arg[32];
    std::snprintf(arg, sizeof arg, "%d,%d", portno >> 8, portno & 255);
    return send_cmd("PASV", arg);
}

// A value outside the enumeration has no entry to send.
ftp::replycodea ftp::ftpbuf::rep_type(reptype rt) {
    return rt <= rt_local ? send_cmd("TYPE", ::reptype[rt]) : rca_error;
}

ftp::replycodea ftp::ftpbuf::file_stru(filestru f) {
    return f <= fs_page ? send_cmd("STRU", ::filestru[f]) : rca_error;
}

ftp::replycodea ftp::ftpbuf::trans_mode(transmode t) {
    return t <= tm_comp ? send_cmd("MODE", ::transmode[t]) : rca_error;
}

ftp::replycodea ftp::ftpbuf::allocate(int numbytes) {
    char arg[32];
    std::snprintf(arg, sizeof arg, "%d", numbytes);
    return send_cmd("ALLO", arg);
}

ftp::replycodea ftp::ftpbuf::restart(int marker) {
    char arg[32];
    std::snprintf(arg, sizeof arg, "%d", marker);
    return send_cmd("REST", arg);
}

ftp::replycodea ftp::ftpbuf::rename(const char* rpath, const char* newrpath) {
    // Both paths are checked first, so a refused one sends no half rename.
    if (!rpath || !newrpath || splits_line(rpath) || splits_line(newrpath)) return rca_error;
    if (send_cmd("RNFR", rpath) >= rca_error) return rca_error;
    return send_cmd("RNTO", newrpath);
}

ftp::replycodea ftp::ftpbuf::rmfile(const char* rpath) { return send_cmd("DELE", rpath); }
ftp::replycodea ftp::ftpbuf::rmdir(const char* rpath) { return send_cmd("RMD", rpath); }
ftp::replycodea ftp::ftpbuf::mkdir(const char* rpath) { return send_cmd("MKD", rpath); }

// ---- data connections ----

ftp::replycodea ftp::ftpbuf::useraddr(sockinetaddr sa) {
    static const char* const sig = "ftp::ftpbuf::useraddr(sockinetaddr)";
    if (sa.sin_addr.s_addr == 0) {
        char hostname[64];
        if (::gethostname(hostname, sizeof hostname - 1) == -1) SOCKERR_THROW(10049, sig);
        hostname[sizeof hostname - 1] = '\0';
        const hostent* hp = ::gethostbyname(hostname);
        // Only an IPv4 entry fits the address.
        if (!hp || hp->h_addrtype != AF_INET || hp->h_length != 4 || !hp->h_addr_list[0])
            SOCKERR_THROW(10049, sig);
        std::memcpy(&sa.sin_addr, hp->h_addr_list[0], 4);
    }
    const int port = sa.getport();
    char arg[80];
    const int n = std::snprintf(arg, sizeof arg, "%s", ::inet_ntoa(sa.sin_addr));
    for (char* p = arg; *p; ++p)
        if (*p == '.') *p = ',';
    std::snprintf(arg + n, sizeof arg - n, ",%d,%d", port >> 8, port & 255);
    return send_cmd("PORT", arg);
}

ftp::replycodea ftp::ftpbuf::useraddr(const char* hostname, int portno) {
    return useraddr(sockinetaddr(hostname, portno));
}

ftp::replycodea ftp::ftpbuf::ftpdata(int portno, std::istream* i, std::ostream* out,
                                     const char* cmd, const char* arg) {
    if (ended || splits_line(arg)) return rca_error;  // before a listener is made
    data_listener listener;
    listener.bind_until_success(portno);
    // Listening before "PORT" goes out: a server may connect as soon as it
    // has the address, before the transfer command.
    listener.listen(1);
    useraddr(listener.localaddr());
    if (send_cmd(cmd, arg) >= rca_error) return rca_error;
    if (!out && !i) return get_response();

    // A server that cannot connect says so on the control connection and
    // never connects, so that is watched too. Only what the reply that comes
    // there begins with is looked at, left in place: a refusal, or the end,
    // is the transfer's final reply; another preliminary reply is read and
    // the wait goes on; a positive one says the connection was made, and it
    // is on its way (its last segments may be slower than the reply), so
    // the wait goes on for it alone and the reply stays for after the data.
    int d;
    for (bool watching = true;;) {
        d = accept_from(listener, peeraddr(), watching ? sock : -1, watching && showmanyc() > 0);
        if (d != -1) break;
        const int c = sgetc();
        if (c == '1') {
            get_response();
        } else if (c == '2' || c == '3') {
            watching = false;
        } else {
            const replycodea r = get_response();
            return r >= rca_error ? rca_error : r;
        }
    }
    {
        sockbuf data(d, 3);
        // The data connection moves in blocks past the buffers' areas.
        char block[1024];
        if (out) {
            for (int n; (n = data.read(block, sizeof block)) != 0;) out->write(block, n);
        } else {
            std::streambuf* src = i->rdbuf();
            // Closing the connection marks the end of the file for the server.
            for (int n; src && (n = static_cast<int>(src->sgetn(block, sizeof block))) > 0;)
                data.write(block, n);
        }
    }
    return get_response();
}

ftp::replycodea ftp::ftpbuf::list(const char* rpath, int justnames) {
    return ftpdata(10000, nullptr, o, justnames ? "NLST" : "LIST", rpath);
}

ftp::replycodea ftp::ftpbuf::getfile(const char* rpath, const char* lpath) {
    // Without a remote name there is nothing to fetch: show what there is.
    if (!rpath) return list(nullptr, 0);
    if (ended || splits_line(rpath)) return rca_error;  // before the local file is made
    std::ofstream file(lpath ? lpath : rpath, std::ios::out | std::ios::binary);
    return ftpdata(10000, nullptr, &file, "RETR", rpath);
}

ftp::replycodea ftp::ftpbuf::putfile(const char* lpath, const char* rpath) {
    if (!lpath) return rca_error;
    std::ifstream file(lpath, std::ios::in | std::ios::binary);
    return ftpdata(10000, &file, nullptr, "STOR", rpath ? rpath : lpath);
}

ftp::replycodea ftp::ftpbuf::putfile(const char* lpath) {
    if (!lpath) return rca_error;
    std::ifstream file(lpath, std::ios::in | std::ios::binary);
    return ftpdata(10000, &file, nullptr, "STOU", lpath);
}

ftp::replycodea ftp::ftpbuf::append(const char* lpath, const char* rpath) {
    if (!lpath) return rca_error;
    std::ifstream file(lpath, std::ios::in | std::ios::binary);
    return ftpdata(10000, &file, nullptr, "APPE", rpath ? rpath : lpath);
}

// ---- the stream ----

void ftp::init(ftpbuf* fb) {
    ftpbp = fb;
    protocol::init(fb);
}
