// mailprobe: holds an SMTP dialogue with the server of a given host, sending
// a fixed greeting and sender and the message body typed on standard input,
// and prints every reply line until the server falls silent for a second.
//
//   mailprobe hostname userid
//
// The recipient is used as typed (angle brackets are the user's to give).
// The message was mailed when each of MAIL FROM, RCPT TO and the end of the
// data got a reply that is no refusal (4yz or 5yz), and DATA a go-ahead
// (3yz); otherwise a line on the error stream names what failed and the
// status is 1 (the replies to HELO and HELP say nothing about the message).
// Without a go-ahead nothing of the body is sent, as the server would take
// its lines for commands, and standard input is not read: the dialogue goes
// on with HELP and QUIT. Standard input that cannot be read leaves the
// message unfinished, so the server drops it, and ends the run with status 1.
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

// Reads one piece of a reply line. It has not ended (and the reply has)
// when the stream has ended, or when no data came within the receive
// time-out: that silence ends a reply and is no error. Text that came
// before the silence is in the piece, not lost.
line_piece read_reply_piece(iosockstream& s, piece_reader& lines) {
    try {
        return lines.next(s);
    } catch (const sockerr& e) {
        if (e.serrno() != 10060) throw;
        return lines.cut(s);
    }
}

// What get_text read: whether any line came, and the first character of the
// last one, the digit that says what the reply is.
struct reply {
    bool came = false;
    char digit = 0;
};

// Prints reply lines until the server falls silent or the stream ends; a
// line longer than a piece is printed a piece at a time.
reply get_text(iosockstream& s) {
    const int tmo = s->recvtimeout(reply_silence);
    char buf[reply_size];
    piece_reader lines(buf, reply_count);
    reply got;
    for (;;) {
        const line_piece piece = read_reply_piece(s, lines);
        if (piece.len > 0 || piece.ended) {
            print_piece(std::cout, lines, buf, piece.len);
            if (lines.starts()) got = {true, piece.len > 0 ? buf[0] : '\0'};
        }
        if (!piece.ended && !s) break;
    }
    // Unless the server has gone, the next command is written and its reply
    // read on this stream.
    if (!s.eof()) s.clear();
    s->recvtimeout(tmo);
    return got;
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

reply send_cmd(iosockstream& s, const char* cmd) {
    if (cmd) {
        const std::ios::iostate input = begin_output(s);
        s << cmd << "\r\n" << std::flush;
        s.setstate(input);
    }
    return get_text(s);
}

// The program's name as invoked, for the lines that say what failed.
const char* self = "mailprobe";

// True when the reply to `what` came and is no refusal (4yz or 5yz);
// otherwise says so on the error stream.
bool answered(const reply& r, const char* what) {
    if (!r.came) {
        std::cerr << self << ": no reply to " << what << std::endl;
        return false;
    }
    if (r.digit == '4' || r.digit == '5') {
        std::cerr << self << ": " << what << " was refused" << std::endl;
        return false;
    }
    return true;
}

// Copies standard input as the message body, each line (each piece of a
// longer one) a line of its own, NUL bytes and all: a line that begins with
// a period gets one more, so that no line can end the message. The lines go
// out as the put area fills and at the final flush. False, with the message
// left unfinished, when standard input could not be read: that is no empty
// body, and the server drops an unfinished message.
bool send_body(iosockstream& s, char* buf) {
    const std::ios::iostate input = begin_output(s);
    piece_reader lines(buf, line_count);
    for (;;) {
        line_piece piece = lines.next(std::cin);
        if (piece.len == 0 && !piece.ended) break;
        // The line goes out with a CR LF of its own: a CR LF line end read
        // with it would leave a stray CR, which strict servers refuse.
        drop_line_cr(piece, buf);
        if (lines.ends_before()) s << "\r\n";
        if (piece.len > 0 && buf[0] == '.') s << '.';
        s.write(buf, piece.len);
        if (lines.ends_after()) s << "\r\n";
    }
    const bool read = !std::ferror(stdin);
    // Every line went out with its CR LF: the period line alone ends the
    // message, which adds no empty line to it.
    if (read) s << ".\r\n" << std::flush;
    s.setstate(input);
    return read;
}

}  // namespace

int main(int ac, char** av) {
    guard_std_streams();
    self = av[0];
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
    bool mailed = answered(send_cmd(sio, mail_cmd), "MAIL FROM");
    mailed = answered(send_cmd(sio, buf), "RCPT TO") && mailed;
    const reply go = send_cmd(sio, "DATA");
    if (go.came && go.digit == '3') {
        std::cout << "terminate your input with cntrl-D\n\n";
        // The check at exit reports the input that could not be read.
        if (!send_body(sio, buf)) return 1;
        mailed = answered(send_cmd(sio, nullptr), "the end of the data") && mailed;
    } else {
        // The server would read the body's lines as commands: none is
        // asked for, none is sent.
        std::cerr << self << ": " << (go.came ? "DATA got no go-ahead" : "no reply to DATA")
                  << ": the body was not sent" << std::endl;
        mailed = false;
    }
    send_cmd(sio, "HELP");
    send_cmd(sio, "QUIT");
    return mailed ? 0 : 1;
}
