// newsprobe: reads the greeting of the news server, asks for its help text,
// prints it, and says goodbye.
//
//   newsprobe
//
// It takes no arguments and looks at none.
#include <iostream>

#include "crtplat.h"
#include "sockinet.h"

namespace {

// The news server asked.
constexpr const char* news_server = "news.seqio.test";

// Lines are read with a count of 255, so at most 254 characters at a time; a
// longer one comes in pieces, each printed and tested as a line of its own.
constexpr int line_size = 256;
constexpr int line_count = line_size - 1;

// Writes cmd (unless null) as a line, then reads and prints one reply line;
// an empty line when none could be read.
void send_cmd(const char* cmd, iosockstream& s) {
    if (cmd) {
        // A failed read marks only the input side in the classic stream
        // runtime and output goes on; the standard streams share one state,
        // so the input side's failure is set aside while writing. A server
        // that has gone then shows as a failed write, not as a silent end.
        const std::ios::iostate input = s.rdstate();
        s.clear();
        s << cmd << "\r\n" << std::flush;
        s.setstate(input);
    }
    char buf[line_size];
    buf[0] = '\0';
    s.getline(buf, line_count);
    std::cout << buf << std::endl;
}

// Prints a text that ends with a lone dot; a doubled leading dot is printed
// once.
void get_text(std::istream& s) {
    char buf[line_size];
    while (classic_getline(s, buf, line_count)) {
        if (buf[0] == '.') {
            if (buf[1] != '.') break;
            std::cout << buf + 1 << std::endl;
        } else {
            std::cout << buf << std::endl;
        }
    }
}

}  // namespace

int main() {
    check_std_streams_at_exit();
    biosockinet sio(sockbuf::sock_stream);
    sio->connect(news_server, "nntp", "tcp");
    send_cmd(nullptr, sio);
    send_cmd("HELP", sio);
    get_text(sio);
    send_cmd("QUIT", sio);
    return 0;
}
