// The FTP client's data path (list, getfile, putfile, append) against a
// scripted server on loopback. The server reads "PORT", answers it, reads
// the transfer command, opens the data connection from 127.0.0.1 to the port
// announced, moves the data and sends the final reply; the input chooses the
// replies, the data, where the data connection comes (before or after the
// transfer reply), whether the final reply comes with the transfer reply,
// stale text around the replies, an early half-close of the control
// connection, another host (127.0.0.2) connecting to the data port first,
// and how the control text and the data arrive (pieces and pauses,
// fuzzpeer.h; with the control segment's short time-out the client runs
// with a receive time-out of 0 on its control connection).
//
// Always: "PORT" names the local host's first address and a port from
// 10000, and the commands go out whole, in order; every reply line echoed is
// the server's text, in order; a download holds the data whole or nothing,
// and an upload sends the file whole or nothing; the result is the last
// reply's digit or rca_error; nothing throws but a receive time-out; the
// other host's connection is neither read nor sent to; no descriptor is
// left open. When every reply is one complete reply and no
// stale text or early close is chosen, the echo, the result and the data are
// exactly what the replies say; after an early close the result is
// rca_error.
//
// Input: an operation byte, a flag byte, the control and the data pacings
// (each a control segment as in fuzzpeer.h; the data pacing's time-out bit
// brings the other host instead), then the PORT reply, the transfer reply,
// the final reply and the stale text, each a 16-bit little-endian length and
// its bytes; the rest is the data.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ftp.h"
#include "fuzzpeer.h"

namespace {

enum Op { list_all, list_names, get_file, put_file, put_unique, append_file, op_count };

struct Script {
    Op op = list_all;
    bool withPath = false;     // list and upload operations name a remote path
    bool dataFirst = false;    // the data connection comes before the transfer reply
    bool finalEarly = false;   // the final reply goes out with the transfer reply
    int closeAt = 0;           // half-close before: 1 PORT reply, 2 transfer reply, 3 final reply
    bool unsolicited = false;  // the stale text comes before "PORT" is read
    bool staleAfterPort = false;
    bool staleAfterXfer = false;
    bool intruder = false;  // another host connects to the data port first
    Pacing control, data;
    std::string portReply, xferReply, finalReply, stale, bytes;

    bool download() const { return op == list_all || op == list_names || op == get_file; }
    // Every reply is one whole reply and no stale text comes: the client
    // then reads each reply exactly.
    bool clean() const;
    bool listing() const { return op == list_all || op == list_names; }
};

class Input {
public:
    Input(const uint8_t* d, size_t n) : p(d), left(n) {}
    uint8_t byte() {
        if (left == 0) return 0;
        --left;
        return *p++;
    }
    std::string text(std::size_t max) {
        std::size_t n = byte();
        n |= static_cast<std::size_t>(byte()) << 8;
        if (n > left) n = left;
        std::string t(reinterpret_cast<const char*>(p), n);
        p += n;
        left -= n;
        return t.substr(0, max);
    }
    const uint8_t*& at() { return p; }
    std::size_t& size() { return left; }

private:
    const uint8_t* p;
    std::size_t left;
};

Script parse(const uint8_t* data, size_t size) {
    Input in(data, size);
    Script s;
    s.op = static_cast<Op>(in.byte() % op_count);
    const uint8_t f = in.byte();
    s.withPath = f & 0x01;
    s.dataFirst = f & 0x02;
    s.finalEarly = f & 0x04;
    s.closeAt = (f >> 3) & 3;
    s.unsolicited = f & 0x20;
    s.staleAfterXfer = f & 0x40;
    s.staleAfterPort = f & 0x80;
    s.control = take_pacing(in.at(), in.size());
    s.data = take_pacing(in.at(), in.size());
    s.intruder = s.data.quick_timeout;
    s.portReply = in.text(8192);
    s.xferReply = in.text(8192);
    s.finalReply = in.text(8192);
    s.stale = in.text(8192);
    s.bytes.assign(reinterpret_cast<const char*>(in.at()), std::min<std::size_t>(in.size(), 32768));
    // A listing shares the echo stream with the replies: the data bytes are
    // kept apart from the control text by their top bit.
    if (s.listing()) {
        for (std::string* t : {&s.portReply, &s.xferReply, &s.finalReply, &s.stale})
            for (char& c : *t) c = static_cast<char>(c & 0x7f);
        for (char& c : s.bytes) c = static_cast<char>(c | 0x80);
    }
    return s;
}

// The length of the first whole reply in t, as the client reads replies:
// the first line's first three bytes are the code; a blank after them ends
// the reply, otherwise it ends at the first later line that begins with the
// code and a blank. npos when t holds no whole reply.
std::size_t reply_length(const std::string& t) {
    std::size_t at = 0;
    char code[4] = {};
    for (bool first = true;; first = false) {
        const std::size_t end = t.find("\r\n", at);
        if (end == std::string::npos) return std::string::npos;
        const std::size_t next = end + 2;
        const std::size_t n = next - at;
        if (first) {
            for (std::size_t k = 0; k < 3; ++k) code[k] = k < n ? t[at + k] : '\0';
            code[3] = ' ';
            if (n >= 4 && t[at + 3] == ' ') return next;
        } else if (n >= 4 && std::memcmp(t.data() + at, code, 4) == 0) {
            return next;
        }
        at = next;
    }
}

bool one_reply(const std::string& t) { return reply_length(t) == t.size(); }

// What another host offers on the data port: never part of a transfer (its
// top bits match a listing's data).
const std::string& intruder_text() {
    static const std::string text(24, '\xee');
    return text;
}

bool Script::clean() const {
    return !unsolicited && !staleAfterPort && !staleAfterXfer && one_reply(portReply) &&
           one_reply(xferReply) && one_reply(finalReply);
}

unsigned char digit(const std::string& reply) {
    return reply[0] ? static_cast<unsigned char>(reply[0]) : ftp::rca_error;
}

// Every call the client makes on its echo stream, as written.
class Recorder : public std::streambuf {
public:
    std::vector<std::string> chunks;
    std::string all() const {
        std::string a;
        for (const std::string& c : chunks) a += c;
        return a;
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        chunks.emplace_back(s, static_cast<std::size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof()))
            chunks.emplace_back(1, traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }
};

// Pieces go out as they are sent, not gathered while an acknowledgement is
// awaited.
void set_no_delay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void set_linger_reset(int fd) {
    const linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// The scripted server on the accepted control connection.
class Server {
public:
    Server(int fd, const Script& s) : ctl(fd), sc(s), worker([this] { run(); }) {}
    ~Server() {
        if (worker.joinable()) worker.join();
    }
    void join() { worker.join(); }

    std::string commands;   // every command line received, in order
    std::string port_line;  // the "PORT" line, when one came
    int port = -1;
    std::string uploaded;  // what came on the data connection of an upload
    bool connected = false;
    std::string intruded;  // what came to the other host's connection

private:
    int ctl;
    const Script& sc;
    std::string inbox;
    bool closed = false;
    int data = -1;
    int intruder = -1;
    std::thread worker;

    // One command line, CR LF included; empty when the client has gone.
    std::string line() {
        for (;;) {
            const std::size_t end = inbox.find("\r\n");
            if (end != std::string::npos) {
                const std::string l = inbox.substr(0, end + 2);
                inbox.erase(0, end + 2);
                commands += l;
                return l;
            }
            char block[512];
            const ssize_t n = ::recv(ctl, block, sizeof block, 0);
            if (n <= 0) return std::string();
            inbox.append(block, static_cast<std::size_t>(n));
        }
    }

    void say(const std::string& text) {
        if (!closed) deliver(ctl, text, sc.control);
    }
    void close_control_at(int point) {
        if (sc.closeAt == point && !closed) {
            ::shutdown(ctl, SHUT_WR);
            closed = true;
        }
    }

    // A connection to the announced port from the given loopback address;
    // -1 when it was refused.
    int dial(uint32_t from) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        CHECK(fd >= 0);
        set_no_delay(fd);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(from);
        CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        ::close(fd);
        return -1;
    }

    void connect_data() {
        // Another host is there first: its connection comes before the
        // server's, and it offers its own bytes.
        if (sc.intruder) {
            intruder = dial(0x7f000002);
            if (intruder >= 0 && deliver(intruder, intruder_text(), Pacing{}))
                ::shutdown(intruder, SHUT_WR);
        }
        data = dial(INADDR_LOOPBACK);
        if (data >= 0) {
            connected = true;
            if (sc.download()) deliver(data, sc.bytes, sc.data);
        }
    }
    void finish_data() {
        if (data < 0) return;
        if (connected && !sc.download()) {
            // With stale text about, what the client took for the transfer
            // reply is not known, and it may still wait for one while this
            // waits for its upload; a client that took the other host's
            // connection waits the same way. So when the upload does not
            // come, the server closes its side of the control connection
            // and the client sees the end (after 2 seconds when nothing is
            // unclear, so that a client that is only slow is not cut off).
            read_all(data, uploaded, sc.clean() ? 2000 : 50);
            // The client closed first: a reset spares its port a wait.
            set_linger_reset(data);
        }
        ::close(data);
        data = -1;
    }

    // Reads fd to its end. When nothing comes for `quiet` ms, the control
    // connection is closed; when then still nothing comes for 5 seconds, the
    // other side has gone without a word (a connection the client's
    // listener never took when it closed is forgotten unannounced), and the
    // reading stops.
    void read_all(int fd, std::string& into, int quiet) {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, closed ? 5000 : quiet) == 0) {
                if (closed) return;
                ::shutdown(ctl, SHUT_WR);
                closed = true;
                continue;
            }
            char block[4096];
            const ssize_t n = ::recv(fd, block, sizeof block, 0);
            if (n <= 0) return;
            into.append(block, static_cast<std::size_t>(n));
        }
    }

    // The server never waits for a client that cannot go on: when what it
    // has said holds no whole reply, the client would wait for the rest, so
    // the server closes its side instead, and the client sees the end.
    void end_if_no_reply(const std::string& said) {
        if (reply_length(said) == std::string::npos && !closed) {
            ::shutdown(ctl, SHUT_WR);
            closed = true;
        }
    }

    void run() {
        exact_sleeps();
        set_no_delay(ctl);
        if (sc.unsolicited) say(sc.stale);
        port_line = line();
        if (!port_line.empty()) {
            unsigned h[4], p[2];
            CHECK(std::sscanf(port_line.c_str(), "PORT %u,%u,%u,%u,%u,%u", &h[0], &h[1], &h[2],
                              &h[3], &p[0], &p[1]) == 6);
            for (unsigned v : {h[0], h[1], h[2], h[3], p[0], p[1]}) CHECK(v <= 255);
            char again[64];
            std::snprintf(again, sizeof again, "PORT %u,%u,%u,%u,%u,%u\r\n", h[0], h[1], h[2], h[3],
                          p[0], p[1]);
            CHECK(port_line == again);
            port = static_cast<int>(p[0] * 256 + p[1]);
            CHECK(port >= 10000);

            close_control_at(1);
            const std::string portText = sc.portReply + (sc.staleAfterPort ? sc.stale : "");
            say(portText);
            // The client has read nothing before "PORT": its reply is the
            // first whole one of all that came.
            end_if_no_reply((sc.unsolicited ? sc.stale : "") + portText);
            if (!line().empty()) {
                // A server that has stopped talking may still open the data
                // connection: the client must not wait for it for ever, nor
                // take it when it refused.
                if (sc.dataFirst) connect_data();
                close_control_at(2);
                const bool finalNow = sc.finalEarly && sc.closeAt != 3;
                const std::string xferText = sc.xferReply + (sc.staleAfterXfer ? sc.stale : "") +
                                             (finalNow ? sc.finalReply : "");
                say(xferText);
                if (!sc.dataFirst) connect_data();
                // An upload waits for the client, which waits for a reply
                // when this text holds none (and it kept nothing from
                // before, which with stale text about is not known: see
                // finish_data).
                if (!sc.download()) end_if_no_reply(xferText);
                finish_data();
                close_control_at(3);
                if (!finalNow) say(sc.finalReply);
            }
        }
        // The end of what the server says; it reads on until the client goes.
        if (!closed) ::shutdown(ctl, SHUT_WR);
        while (!line().empty()) {
        }
        set_linger_reset(ctl);
        ::close(ctl);
        // The client is gone, and its listener with it: the other host's
        // connection has ended too.
        if (intruder >= 0) {
            read_all(intruder, intruded, 0);
            ::close(intruder);
        }
    }
};

int control_listener(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    CHECK(fd >= 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    CHECK(::listen(fd, 4) == 0);
    socklen_t len = sizeof a;
    CHECK(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0);
    port = ntohs(a.sin_port);
    return fd;
}

// "h1,h2,h3,h4" of the local host's first address, as "PORT" must name it.
std::string local_host_numbers() {
    char name[64] = {};
    CHECK(::gethostname(name, sizeof name - 1) == 0);
    const hostent* hp = ::gethostbyname(name);
    CHECK(hp && hp->h_addrtype == AF_INET && hp->h_addr_list[0]);
    const auto* b = reinterpret_cast<const unsigned char*>(hp->h_addr_list[0]);
    char text[32];
    std::snprintf(text, sizeof text, "%u,%u,%u,%u", b[0], b[1], b[2], b[3]);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const FuzzRun run;
    static int listenPort = 0;
    static const int listener = control_listener(listenPort);
    static const std::string hostNumbers = local_host_numbers();

    const Script sc = parse(data, size);

    // The local file of a transfer: a file in memory, reached by its path.
    const int file = ::memfd_create("ftpdata", MFD_CLOEXEC);
    CHECK(file >= 0);
    if (!sc.download())
        CHECK(::write(file, sc.bytes.data(), sc.bytes.size()) ==
              static_cast<ssize_t>(sc.bytes.size()));
    const std::string lpath = "/proc/self/fd/" + std::to_string(file);
    const char* rpath = sc.withPath ? "remote.dat" : nullptr;

    std::string cmdline;
    switch (sc.op) {
        case list_all:
            cmdline = rpath ? "LIST remote.dat" : "LIST";
            break;
        case list_names:
            cmdline = rpath ? "NLST remote.dat" : "NLST";
            break;
        case get_file:
            cmdline = "RETR remote.dat";
            break;
        case put_file:
            cmdline = "STOR " + (rpath ? std::string(rpath) : lpath);
            break;
        case put_unique:
            cmdline = "STOU " + lpath;
            break;
        case append_file:
            cmdline = "APPE " + (rpath ? std::string(rpath) : lpath);
            break;
        case op_count:
            break;
    }
    cmdline += "\r\n";

    Recorder record;
    std::ostream echo(&record);
    int result = -1;
    int thrown = 0;
    std::string commands, uploaded;
    bool connected = false;
    {
        auto fb = std::make_unique<ftp::ftpbuf>(&echo, 0);
        fb->connect("127.0.0.1", listenPort);
        const int ctl = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        CHECK(ctl >= 0);
        Server server(ctl, sc);
        if (sc.control.quick_timeout) fb->recvtimeout(0);
        try {
            switch (sc.op) {
                case list_all:
                    result = fb->list(rpath, 0);
                    break;
                case list_names:
                    result = fb->list(rpath, 1);
                    break;
                case get_file:
                    result = fb->getfile("remote.dat", lpath.c_str());
                    break;
                case put_file:
                    result = fb->putfile(lpath.c_str(), rpath);
                    break;
                case put_unique:
                    result = fb->putfile(lpath.c_str());
                    break;
                case append_file:
                    result = fb->append(lpath.c_str(), rpath);
                    break;
                case op_count:
                    break;
            }
        } catch (const sockerr& e) {
            thrown = e.serrno();
        }
        if (!thrown)
            CHECK(result == ftp::rca_error ||
                  result == static_cast<unsigned char>(fb->reply_code()[0]));
        fb.reset();  // the control connection closes: the server ends
        server.join();
        commands = server.commands;
        uploaded = server.uploaded;
        connected = server.connected;
        CHECK(server.intruded.empty());  // the other host was sent nothing
        if (!server.port_line.empty())
            CHECK(server.port_line.compare(5, hostNumbers.size() + 1, hostNumbers + ",") == 0);
    }

    // Nothing throws but a receive time-out.
    CHECK(thrown == 0 || (sc.control.quick_timeout && thrown == 10060));

    // The commands went out whole and in order: "PORT", then the transfer.
    CHECK(commands.compare(0, 5, "PORT ") == 0 || commands.empty());
    const std::size_t portEnd = commands.find("\r\n");
    CHECK(portEnd != std::string::npos || commands.empty());
    if (!commands.empty()) {
        const std::string rest = commands.substr(portEnd + 2);
        CHECK(rest.empty() || rest == cmdline);
    }

    // Every reply line echoed is the server's, in order; a listing's data
    // is its own bytes, in one run.
    std::string control = sc.unsolicited ? sc.stale : std::string();
    control += sc.portReply + (sc.staleAfterPort ? sc.stale : std::string()) + sc.xferReply +
               (sc.staleAfterXfer ? sc.stale : std::string()) + sc.finalReply;
    std::size_t at = 0;
    std::string listed;
    bool listingOver = false;
    for (const std::string& c : record.chunks) {
        const bool isData = sc.listing() && !c.empty() && (c[0] & 0x80);
        if (isData) {
            CHECK(!listingOver);
            for (char ch : c) CHECK(ch & 0x80);
            listed += c;
            continue;
        }
        if (!listed.empty()) listingOver = true;
        const std::size_t found = control.find(c, at);
        CHECK(found != std::string::npos);
        at = found + c.size();
    }
    CHECK(listed.empty() || listed == sc.bytes);

    // A download holds everything or nothing; an upload sent everything or
    // nothing.
    std::string stored;
    if (sc.op == get_file) {
        char block[4096];
        for (ssize_t n, off = 0; (n = ::pread(file, block, sizeof block, off)) > 0; off += n)
            stored.append(block, static_cast<std::size_t>(n));
        CHECK(stored.empty() || stored == sc.bytes);
    }
    if (!sc.download()) CHECK(uploaded.empty() || uploaded == sc.bytes);

    const bool clean = sc.clean();
    if (clean && !thrown && sc.closeAt == 0) {
        // Each reply is read whole and nothing is dropped.
        const bool accepted = digit(sc.xferReply) < ftp::rca_error;
        CHECK(result == (accepted ? digit(sc.finalReply) : ftp::rca_error));
        std::string expected = sc.portReply + sc.xferReply;
        if (accepted) expected += (sc.listing() ? sc.bytes : std::string()) + sc.finalReply;
        CHECK(record.all() == expected);
        CHECK(commands.size() > portEnd + 2);
        CHECK(connected || !accepted);
        if (sc.op == get_file) CHECK(stored == (accepted ? sc.bytes : std::string()));
        if (!sc.download()) CHECK(uploaded == (accepted ? sc.bytes : std::string()));
    }
    if (clean && !thrown && sc.closeAt != 0) {
        // The server closed before the transfer's last reply: no reply can
        // stand for it.
        CHECK(result == ftp::rca_error);
    }

    ::close(file);
    return 0;
}
