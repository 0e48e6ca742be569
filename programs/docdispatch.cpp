// docdispatch: mails each file named on the command line to one recipient
// through the SMTP server of this machine, writing the protocol lines itself
// and printing the whole reply to each command, a line at a time.
//
//   docdispatch recipient-email-addr files...
//
// The recipient is used as typed (angle brackets are the user's to give).
// The sender is the value of USER at this machine's host name. A file line
// made of a lone period would end the message early, so it is refused; any
// other line that begins with a period gets one more on the wire, which the
// server takes off again. A file with CR LF line ends is sent with the same
// line ends; NUL bytes go out as they are. A file that cannot be opened or
// read ends the run with status 1, before anything of its message is sent
// (a read failing later leaves the message unfinished, and the server drops
// it). A message the server did not accept (a refusal, 4yz or 5yz, of its
// sender, its recipient or its end, or no go-ahead, 3yz, to its "DATA") is
// named on the error stream at once, before anything more is sent, and makes
// the status 1; the dialogue goes on. After "DATA" got no go-ahead nothing
// of the file is sent (the server would take its lines for commands), and
// "RSET" ends the transaction before the next file. When the connection
// ends (the server closed it before a reply, or it failed), the message
// under way, unless named already, and every file not sent are named, then
// what ended it; the status is 1. When every message was accepted, a server
// that ends the connection instead of answering QUIT has done the job all
// the same: that is said, and the status is 0.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "crtplat.h"
#include "sockinet.h"

namespace {

// The texts built from the command line and USER, each one protocol line.
constexpr int text_size = 512;
// Reply lines are read with a count of 255 (at most 254 characters), file
// lines with 511 (at most 510); a longer line comes in pieces, each handled
// as a line of its own.
constexpr int reply_size = 256;
constexpr int reply_count = reply_size - 1;
constexpr int line_count = text_size - 1;

// A failed read marks only the input side in the classic stream runtime and
// output goes on; the standard streams share one state for both directions,
// so the input side's failure is set aside while writing and put back. A
// server that has gone then shows as a failed write, not as a silent end.
// The pieces are written by their length: a file line may hold NUL bytes.
void put(iosockstream& s, std::string_view a, std::string_view b = {}, std::string_view c = {},
         std::string_view d = {}) {
    const std::ios::iostate input = s.rdstate();
    s.clear();
    s << a << b << c << d << std::flush;
    s.setstate(input);
}

// The program's name as invoked, for the messages of its helpers.
const char* self = "docdispatch";

// Thrown when the server closed the connection before a reply came.
struct closed_before_reply {};

// Writes cmd (unless null) as a line, then reads the whole reply and prints
// each of its lines: the lines whose fourth character is '-', then the last.
// Returns the first character of the last line, the digit that says what
// the reply is. A reply that cannot come whole, the server having closed
// the connection, throws closed_before_reply: no later command would be
// answered either, and a message sent on would be taken for delivered.
int send_cmd(iosockstream& s, const char* cmd) {
    if (cmd) put(s, cmd, "\r\n");
    char line[reply_size];
    piece_reader lines(line, reply_count);
    int digit = 0;
    bool more = false;  // the line is not the reply's last
    for (;;) {
        const line_piece piece = lines.next(s);
        if (piece.len == 0 && !piece.ended) throw closed_before_reply();
        print_piece(std::cout, lines, line, piece.len);
        // Only a line's beginning says whether the reply goes on.
        if (lines.starts()) {
            digit = piece.len > 0 ? static_cast<unsigned char>(line[0]) : 0;
            more = piece.len >= 4 && line[3] == '-';
        }
        // A last line that the end of the stream cut off its line end is a
        // line as well.
        if ((piece.ended || s.eof()) && !more) return digit;
    }
}

// A refusal, temporary or for good.
bool refusal(int digit) { return digit == '4' || digit == '5'; }

// Reports a message file that cannot be opened or read, with the system's
// reason; the caller ends the run.
int unreadable(const std::string& what) {
    std::cerr << self << ": " << what << std::endl;
    return 1;
}

// Reads the next piece of a line of a message file into buf: false at its
// end, or with reason set when the file could not be read.
bool next_piece(std::ifstream& file, piece_reader& lines, line_piece& piece, std::string& reason) {
    try {
        piece = lines.next(file);
        return piece.len > 0 || piece.ended;
    } catch (const std::ios_base::failure& e) {
        reason = e.code().message();
        return false;
    }
}

// A whole line that is a period alone, with or without the CR of a CR LF
// line end: sent, it would end the message.
bool lone_period(const char* line, int len) {
    return (len == 1 || (len == 2 && line[1] == '\r')) && line[0] == '.';
}

// Writes one piece of a file line as a line of its own, with the line ends
// the reader places around it; a piece that begins with a period gets one
// more, which the server takes off again.
void put_piece(iosockstream& s, const piece_reader& lines, const char* piece, int len) {
    put(s, lines.ends_before() ? "\r\n" : "", len > 0 && piece[0] == '.' ? "." : "",
        {piece, static_cast<std::size_t>(len)}, lines.ends_after() ? "\r\n" : "");
}

int refuse(const char* prog, const char* what) {
    std::cerr << prog << ": " << what << std::endl;
    return 1;
}

// The dialogue from the greeting to QUIT, each file a message of its own;
// the status. A file that cannot be read, or holds a lone period, ends it
// with status 1 at once.
int dispatch(iosockstream& sio, int ac, char** av, const char* helo, const char* sender,
             const char* rcpt, message_outcomes& messages);

}  // namespace

int main(int ac, char** av) {
    guard_std_streams();
    self = av[0];
    if (ac < 3) {
        std::cerr << "USAGE: " << av[0] << " recipient-email-addr files...\n";
        return 1;
    }

    char rcpt[text_size];
    const int rlen = std::snprintf(rcpt, sizeof rcpt, "RCPT TO:%s", av[1]);
    if (rlen < 0 || rlen >= text_size) return refuse(av[0], "recipient address too long");
    if (!single_line(av[0], "recipient address", av[1])) return 1;
    const char* user = std::getenv("USER");
    if (!user) return refuse(av[0], "USER is not set: it names the sender");
    if (!single_line(av[0], "USER", user)) return 1;
    for (int i = 2; i < ac; ++i)
        if (!single_line(av[0], "file name", av[i])) return 1;

    biosockinet sio(sockbuf::sock_stream);
    // Unconnected, the socket's local address is the wildcard, whose name is
    // this machine's own host name.
    sio->connect(sio->localhost(), "smtp", "tcp");

    // The name of the connected socket's local address; copied, as the next
    // host-name query overwrites the text.
    char host[text_size];
    const int nlen = std::snprintf(host, sizeof host, "%s", sio->localhost());
    if (nlen < 0 || nlen >= text_size) return refuse(av[0], "local host name too long");

    // A server answers a bare HELO with 501 and then refuses every command
    // of the mail transaction, so the greeting names the sender's host.
    char helo[text_size];
    const int hlen = std::snprintf(helo, sizeof helo, "HELO %s", host);
    if (hlen < 0 || hlen >= text_size) return refuse(av[0], "local host name too long");
    char sender[text_size];
    const int slen = std::snprintf(sender, sizeof sender, "MAIL FROM:<%s@%s>", user, host);
    if (slen < 0 || slen >= text_size) return refuse(av[0], "sender address too long");

    message_outcomes messages(av[0], av + 2, ac - 2);
    try {
        return dispatch(sio, ac, av, helo, sender, rcpt, messages);
    } catch (const closed_before_reply&) {
        messages.end_early();
        std::cerr << av[0] << ": the server closed the connection before its reply\n";
        return 1;
    } catch (const sockerr&) {
        // Said before the socket error, which the runtime prints as the
        // exception leaves the program.
        messages.end_early();
        throw;
    }
}

namespace {

int dispatch(iosockstream& sio, int ac, char** av, const char* helo, const char* sender,
             const char* rcpt, message_outcomes& messages) {
    send_cmd(sio, nullptr);
    send_cmd(sio, helo);
    for (int i = 2; i < ac; ++i) {
        // A file that cannot be opened or read at all is found before
        // anything of its message is sent.
        std::ifstream file;
        if (const std::string why = open_readable(file, av[i]); !why.empty())
            return unreadable(why);

        // The first refusal of the message ends nothing: the dialogue goes on.
        messages.begin();
        messages.judge(!refusal(send_cmd(sio, sender)));
        messages.judge(!refusal(send_cmd(sio, rcpt)));
        // Without a go-ahead the server would take the file's lines for
        // commands: nothing of it is sent.
        if (send_cmd(sio, "DATA") == '3') {
            put(sio, "\r\n------------------------", av[i], "------------------------\r\n");
            char buf[text_size];
            piece_reader lines(buf, line_count);
            line_piece piece;
            std::string reason;
            while (next_piece(file, lines, piece, reason)) {
                // A line the end of the file cut off its line end is whole.
                const bool whole = piece.ended || file.eof();
                if (lines.starts() && whole && lone_period(buf, piece.len)) {
                    // The message stays unfinished: the server drops it when
                    // the connection closes.
                    std::cerr << av[0] << ": char '.' on a line of its own\n";
                    return 1;
                }
                // The line goes out with a CR LF of its own: a CR LF line end
                // read with it would leave a stray CR, which strict servers
                // refuse.
                drop_line_cr(piece, buf);
                put_piece(sio, lines, buf, piece.len);
            }
            // A body cut short must not pass for the whole message:
            // unfinished, it is dropped when the connection closes.
            if (!reason.empty())
                return unreadable("cannot read " + std::string(av[i]) + ": " + reason);
            // Every line went out with its CR LF: the period line alone ends
            // the message, which adds no empty line to it.
            put(sio, ".\r\n");
            messages.judge(!refusal(send_cmd(sio, nullptr)));
        } else {
            // Named before RSET, which a server that closed the connection
            // would never answer.
            messages.judge(false);
            // The server keeps the sender of a transaction whose "DATA" it
            // refused, and would refuse the next one's.
            if (i + 1 < ac) send_cmd(sio, "RSET");
        }
        messages.settled();
    }
    try {
        send_cmd(sio, "QUIT");
    } catch (const closed_before_reply&) {
        if (!messages.quit_unanswered()) throw;
    } catch (const sockerr&) {
        if (!messages.quit_unanswered()) throw;
    }
    return messages.status();
}

}  // namespace
