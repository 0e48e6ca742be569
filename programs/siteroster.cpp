// siteroster: asks the host-name server about one host and prints its reply.
//
//   siteroster hostname
//
// The reply ends at its "END" line when it began with "BEGIN", otherwise at
// the first line that does not continue the one before it (continuation
// lines begin with white space); a server silent for 30 seconds ends it too.
// When not one line of a reply came, it says so and ends with status 1.
#include <cctype>
#include <cstring>
#include <iostream>
#include <string>

#include "classicio.h"
#include "crtplat.h"
#include "sockinet.h"

namespace {

// The host-name server asked.
constexpr const char* name_server = "names.seqio.test";

// A reply is over once the server has said nothing for this long.
constexpr int reply_silence = 30;

// Lines are read with a count of 1023, so at most 1022 characters at a time;
// a longer one comes in pieces, each printed as a line of its own. Only a
// line's first piece is tested for how the reply goes on.
constexpr int line_size = 1024;
constexpr int line_count = line_size - 1;

// Reads one piece of a line into buf. False when the stream has ended, or
// when no data came within the receive time-out: that silence ends the reply
// and is no error. Text that came before the silence is printed, not lost.
// heard becomes true once any text has come.
bool read_piece(iosockstream& s, char* buf, line_piece& piece, bool& heard) {
    try {
        piece = classic_getline_piece(s, buf, line_count);
        if (piece.len == 0 && !piece.ended) return false;
        heard = true;
        return true;
    } catch (const sockerr& e) {
        if (e.serrno() != 10060) throw;
        const std::streamsize got = s.gcount();
        if (got > 0) {
            std::cout.write(buf, got) << std::endl;
            heard = true;
        }
        return false;
    }
}

// A line that holds no character at all does not begin with white space.
bool continues(const char* line) { return std::isspace(static_cast<unsigned char>(line[0])); }

// Reads and prints one reply. Empty when any of it came, else why none did.
std::string get_text(iosockstream& s) {
    const int tmo = s->recvtimeout(reply_silence);
    char buf[line_size];
    bool heard = false;
    line_piece piece;
    bool starts = true;  // the next piece begins a line
    bool first = true;   // ... and that line is the reply's first
    bool begun = false;  // the reply began with "BEGIN"
    bool last = false;   // the line being read ends the reply
    while (read_piece(s, buf, piece, heard)) {
        std::cout.write(buf, piece.len) << std::endl;
        if (starts) {
            if (first)
                begun = std::strncmp(buf, "BEGIN", 5) == 0;
            else
                last = begun ? std::strncmp(buf, "END", 3) == 0 : !continues(buf);
            first = false;
        }
        if (last && piece.ended) break;
        starts = piece.ended;
    }
    // A failed read either met the end of the stream or the time-out.
    std::string none;
    if (!heard)
        none = s.eof() ? "no reply: the server closed the connection"
                       : "no reply within " + std::to_string(reply_silence) + " seconds";
    if (!s.eof()) s.clear();
    s->recvtimeout(tmo);
    return none;
}

}  // namespace

int main(int ac, char** av) {
    check_std_streams_at_exit();
    if (ac != 2) {
        std::cerr << "USAGE: " << av[0] << " hostname\n";
        return 1;
    }
    // A line break would end the query early and send the rest as another.
    if (std::strpbrk(av[1], "\r\n")) {
        std::cerr << av[0] << ": host name holds a line break" << std::endl;
        return 1;
    }

    biosockinet sio(sockbuf::sock_stream);
    sio->connect(name_server, "hostnames", "tcp");
    sio << "HNAME " << av[1] << "\r\n" << std::flush;
    if (const std::string none = get_text(sio); !none.empty()) {
        std::cerr << av[0] << ": " << none << std::endl;
        return 1;
    }
    return 0;
}
