// mailprobe: holds an SMTP dialogue with the server of a given host, sending
// a fixed greeting and sender and the message body typed on standard input,
// and prints every reply line until the server falls silent for a second.
//
//   mailprobe hostname userid
//
// The recipient is used as typed (angle brackets are the user's to give).
// Standard input that cannot be read leaves the message unfinished, so the
// server drops it, and ends the run with status 1.
#include <cstdio>
#include <cstring>
#include <iostream>

#include "crtplat.h"
#include "sockinet.h"

// The client machine this probe names in its greeting, and its sender.
#define PROBE_HOST "mail.seqio.test"

namespace {

constexpr const char* helo_cmd = "HELO " PROBE_HOST;
constexpr const char* mail_cmd = "MAIL FROM:<mailprobe@" PROBE_HOST ">";

// A reply is over once the server has said nothing for this long.
constexpr int reply_silence = 1;

constexpr int text_size = 512;
// Reply lines are read with a count of 255 (at most 254 characters), input
// lines with 511 (at most 510); a longer line comes in pieces, each handled
// as a line of its own.
constexpr int reply_size = 256;
constexpr int reply_count = reply_size - 1;
constexpr int line_count = text_size - 1;

// Reads one reply line into buf. False when the stream has ended, or when no
// data came within the receive time-out: that silence ends a reply and is no
// error. Text that came before the silence is printed, not lost.
bool read_reply_line(iosockstream& s, char* buf, int n) {
    try {
        return static_cast<bool>(s.getline(buf, n));
    } catch (const sockerr& e) {
        if (e.serrno() != 10060) throw;
        const std::streamsize got = s.gcount();
        if (got > 0) {
            buf[got] = '\0';
            std::cout << buf << std::endl;
        }
        return false;
    }
}

// Prints reply lines until the server falls silent or the stream ends.
void get_text(iosockstream& s) {
    const int tmo = s->recvtimeout(reply_silence);
    char buf[reply_size];
    while (read_reply_line(s, buf, reply_count)) std::cout << buf << std::endl;
    // Unless the server has gone, the next command is written and its reply
    // read on this stream.
    if (!s.eof()) s.clear();
    s->recvtimeout(tmo);
}

// A failed read marks only the input side in the classic stream runtime and
// output goes on; the standard streams share one state for both directions,
// so the input side's failure is set aside while writing and put back. A
// server that has gone then shows as a failed write, not as a silent end.
std::ios::iostate begin_output(std::ios& s) {
    const std::ios::iostate input = s.rdstate();
    s.clear();
    return input;
}

void send_cmd(iosockstream& s, const char* cmd) {
    if (cmd) {
        const std::ios::iostate input = begin_output(s);
        s << cmd << "\r\n" << std::flush;
        s.setstate(input);
    }
    get_text(s);
}

// Copies standard input as the message body: a line that begins with a
// period gets one more, so that no line can end the message. The lines go
// out as the put area fills and at the final flush. False, with the message
// left unfinished, when standard input could not be read: that is no empty
// body, and the server drops an unfinished message.
bool send_body(iosockstream& s, char* buf) {
    const std::ios::iostate input = begin_output(s);
    while (classic_getline(std::cin, buf, line_count)) {
        // The line goes out with a CR LF of its own: a CR LF line end read
        // with it would leave a stray CR, which strict servers refuse.
        drop_line_cr(std::cin, buf);
        if (buf[0] == '.') s << '.';
        s << buf << "\r\n";
    }
    const bool read = !std::ferror(stdin);
    if (read) s << "\r\n.\r\n" << std::flush;
    s.setstate(input);
    return read;
}

}  // namespace

int main(int ac, char** av) {
    check_std_streams_at_exit();
    if (ac != 3) {
        std::cerr << "USAGE: " << av[0] << " hostname userid\n";
        return 1;
    }

    char buf[text_size];
    const int rlen = std::snprintf(buf, sizeof buf, "RCPT TO:%s", av[2]);
    if (rlen < 0 || rlen >= text_size || std::strpbrk(av[2], "\r\n")) {
        // A line break would split the command and pass the rest for another.
        std::cerr << av[0] << ": recipient too long or holding a line break" << std::endl;
        return 1;
    }

    biosockinet sio(sockbuf::sock_stream);
    sio->connect(av[1], "smtp", "tcp");

    send_cmd(sio, nullptr);
    send_cmd(sio, helo_cmd);
    send_cmd(sio, "HELP");
    send_cmd(sio, mail_cmd);
    send_cmd(sio, buf);
    send_cmd(sio, "DATA");

    std::cout << "terminate your input with cntrl-D\n\n";
    // The check at exit reports the input that could not be read.
    if (!send_body(sio, buf)) return 1;

    send_cmd(sio, nullptr);
    send_cmd(sio, "HELP");
    send_cmd(sio, "QUIT");
    return 0;
}
