// siteroster: asks the host-name server about one host and prints its reply.
//
//   siteroster hostname
//
// The reply ends at its "END" line when it began with "BEGIN", otherwise at
// the first line that does not continue the one before it (continuation
// lines begin with white space); a server that closes or is silent for 30
// seconds ends it too. All that came is printed. Status 1, and a line on the
// error stream, when no reply came, when the reply was cut in the middle of
// a line, or when a reply that began with "BEGIN" ended before its "END"
// line.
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

// Reads one piece of a line. False when the stream has ended, or when no
// data came within the receive time-out (then silent is set): that silence
// ends the reply. Text that came before the silence is in the piece, to be
// printed, and the piece has not ended.
bool read_piece(iosockstream& s, piece_reader& lines, line_piece& piece, bool& silent) {
    try {
        piece = lines.next(s);
        return piece.len > 0 || piece.ended;
    } catch (const sockerr& e) {
        if (e.serrno() != 10060) throw;
        silent = true;
        piece = lines.cut(s);
        return piece.len > 0;
    }
}

// A line that holds no character at all does not begin with white space.
bool continues(const char* line) { return std::isspace(static_cast<unsigned char>(line[0])); }

// What the reading of a reply came to.
struct reading {
    bool heard = false;  // any of the reply came
    bool begun = false;  // the reply began with "BEGIN"
    bool last = false;   // the line read last is the reply's last
    bool open = false;   // the line read last has not ended

    // The reply came to its last line, whole.
    bool done() const { return last && !open; }
};

// Why a reply that ended where the reading did is not whole, or "" when it
// is. A reply framed by BEGIN needs its END line; any reply needs its last
// line whole, line end and all.
std::string cut_short(const reading& r) {
    if (!r.heard) return "no reply";
    if (r.done()) return "";
    if (r.open)
        return r.begun && !r.last ? "the reply ended in the middle of a line, before its END line"
                                  : "the reply ended in the middle of a line";
    return r.begun ? "the reply ended before its END line" : "";
}

// Reads and prints one reply, all that came of it. Empty when it came
// whole, else why not and what ended it.
std::string get_text(iosockstream& s) {
    const int tmo = s->recvtimeout(reply_silence);
    char buf[line_size];
    piece_reader lines(buf, line_count);
    line_piece piece;
    bool silent = false;  // the reading ended in the time-out
    reading r;
    while (!r.done() && read_piece(s, lines, piece, silent)) {
        print_piece(std::cout, lines, buf, piece.len);
        if (lines.starts()) {
            if (!r.heard)
                r.begun = std::strncmp(buf, "BEGIN", 5) == 0;
            else
                r.last = r.begun ? std::strncmp(buf, "END", 3) == 0 : !continues(buf);
        }
        r.heard = true;
        r.open = !piece.ended;
        if (silent) break;
    }
    std::string why = cut_short(r);
    if (!why.empty()) {
        const std::string silence = std::to_string(reply_silence) + " seconds";
        if (s.eof())
            why += ": the server closed the connection";
        else if (!r.heard)
            why += " within " + silence;  // the text it has always had
        else
            why += ": the server was silent for " + silence;
    }
    if (!s.eof()) s.clear();
    s->recvtimeout(tmo);
    return why;
}

}  // namespace

int main(int ac, char** av) {
    guard_std_streams();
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
    if (const std::string why = get_text(sio); !why.empty()) {
        std::cerr << av[0] << ": " << why << std::endl;
        return 1;
    }
    return 0;
}
