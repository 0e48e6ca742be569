// newsprobe: reads the greeting of the news server, asks for its help text,
// prints it when the server has one (a 100 reply), and says goodbye. Status 1
// when the server closed before a reply or before the text's end line.
//
//   newsprobe
//
// It takes no arguments and looks at none.
#include <cctype>
#include <iostream>

#include "classicio.h"
#include "crtplat.h"
#include "sockinet.h"

namespace {

// The news server asked.
constexpr const char* news_server = "news.seqio.test";

// Lines are read with a count of 255, so at most 254 characters at a time; a
// longer one comes in pieces, each printed as a line of its own.
constexpr int line_size = 256;
constexpr int line_count = line_size - 1;

// The code a reply line begins with: its three digits, 0 when it has none.
int reply_code(const char* s, int len) {
    const auto digit = [&](int i) {
        return i < len && std::isdigit(static_cast<unsigned char>(s[i]));
    };
    if (!digit(0) || !digit(1) || !digit(2) || digit(3)) return 0;
    return (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0');
}

// Writes cmd (unless null) as a line, then reads one reply line and prints
// it, a long one piece by piece; an empty line when none could be read.
// Returns the reply's code, or -1 when no reply came (the server closed).
int send_cmd(const char* cmd, iosockstream& s) {
    // A server that closed in the middle of its last reply gets no command.
    if (cmd && s.good()) s << cmd << "\r\n" << std::flush;
    char buf[line_size];
    piece_reader lines(buf, line_count);
    line_piece piece = lines.next(s);
    if (piece.len == 0 && !piece.ended) {
        std::cout << std::endl;
        return -1;
    }
    const int code = reply_code(buf, piece.len);
    print_piece(std::cout, lines, buf, piece.len);
    while (!piece.ended && s.good()) {
        piece = lines.next(s);
        if (piece.len > 0 || piece.ended) print_piece(std::cout, lines, buf, piece.len);
    }
    return code;
}

// Prints a text that ends with a lone dot; a doubled leading dot is printed
// once. Only a whole line can be the end line, and only a line's first piece
// is looked at for dots: a piece that goes on in a long line is text. True
// when the end line came, false when the server closed before it.
bool get_text(std::istream& s) {
    char buf[line_size];
    piece_reader lines(buf, line_count);
    for (;;) {
        const line_piece piece = lines.next(s);
        if (piece.len == 0 && !piece.ended) return false;
        int skip = 0;
        if (lines.starts() && piece.len > 0 && buf[0] == '.') {
            if (piece.ended && (piece.len == 1 || (piece.len == 2 && buf[1] == '\r'))) return true;
            if (piece.len > 1 && buf[1] == '.') skip = 1;
        }
        print_piece(std::cout, lines, buf + skip, piece.len - skip);
    }
}

// The dialogue on a connected stream: greeting, HELP and its text (only
// after a 100 reply), QUIT. Its status: 1, and a line on the error stream,
// when a reply or the text's end line did not come.
int dialogue(iosockstream& s, const char* name) {
    const char* missing = nullptr;
    if (send_cmd(nullptr, s) < 0) {
        missing = "no greeting";
    } else if (const int help = send_cmd("HELP", s); help < 0) {
        missing = "no reply to HELP";
    } else if (help == 100 && !get_text(s)) {
        missing = "the help text did not end with its \".\" line";
    } else if (send_cmd("QUIT", s) < 0) {
        missing = "no reply to QUIT";
    }
    if (!missing) return 0;
    std::cerr << name << ": " << missing << ": the server closed the connection" << std::endl;
    return 1;
}

}  // namespace

int main(int, char** av) {
    guard_std_streams();
    biosockinet sio(sockbuf::sock_stream);
    sio->connect(news_server, "nntp", "tcp");
    return dialogue(sio, av[0]);
}
