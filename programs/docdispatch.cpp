// docdispatch: mails each file named on the command line to one recipient
// through the SMTP server of this machine, writing the protocol lines itself
// and printing one reply line after each command.
//
//   docdispatch recipient-email-addr files...
//
// The recipient is used as typed (angle brackets are the user's to give).
// The sender is the value of USER at this machine's host name. A file line
// made of a lone period would end the message early, so it is refused; any
// other line that begins with a period gets one more on the wire, which the
// server takes off again. A file with CR LF line ends is sent with the same
// line ends. A file that cannot be opened or read ends the run with status 1,
// before anything of its message is sent (a read failing later leaves the
// message unfinished, and the server drops it). A message the server did not
// accept (a refusal, 4yz or 5yz, of its sender, its recipient, its "DATA" or
// its end) is named on the error stream and makes the status 1; the dialogue
// goes on. A server that closes the connection before a reply ends the run
// with status 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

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
void put(iosockstream& s, const char* a, const char* b = "", const char* c = "") {
    const std::ios::iostate input = s.rdstate();
    s.clear();
    s << a << b << c << std::flush;
    s.setstate(input);
}

// The program's name as invoked, for the messages of its helpers.
const char* self = "docdispatch";

// Writes cmd (unless null) as a line, then reads and prints one reply line.
// Returns the reply's first character, the digit that says whether it is a
// refusal. A reply that cannot come, the server having closed the
// connection, ends the program: no later command would be answered either,
// and a message sent on would be taken for delivered.
int send_cmd(iosockstream& s, const char* cmd) {
    if (cmd) put(s, cmd, "\r\n");
    char line[reply_size];
    line[0] = '\0';
    if (!s.getline(line, reply_count)) {
        std::cerr << self << ": the server closed the connection before its reply\n";
        std::exit(1);
    }
    std::cout << line << std::endl;
    return line[0];
}

// A refusal, temporary or for good.
bool refusal(int digit) { return digit == '4' || digit == '5'; }

// Reports a message file that cannot be opened or read, with the system's
// reason; the caller ends the run.
int unreadable(const std::string& what) {
    std::cerr << self << ": " << what << std::endl;
    return 1;
}

// Reads the next line of a message file: false at its end, or with reason
// set when the file could not be read.
bool next_line(std::ifstream& file, char* buf, std::string& reason) {
    try {
        return static_cast<bool>(classic_getline(file, buf, line_count));
    } catch (const std::ios_base::failure& e) {
        reason = e.code().message();
        return false;
    }
}

// A carriage return or line feed inside a text would split its protocol
// line in two and let the rest pass for a command of its own.
bool one_line(const char* text) { return std::strpbrk(text, "\r\n") == nullptr; }

int refuse(const char* prog, const char* what) {
    std::cerr << prog << ": " << what << std::endl;
    return 1;
}

}  // namespace

int main(int ac, char** av) {
    check_std_streams_at_exit();
    self = av[0];
    if (ac < 3) {
        std::cerr << "USAGE: " << av[0] << " recipient-email-addr files...\n";
        return 1;
    }

    char rcpt[text_size];
    const int rlen = std::snprintf(rcpt, sizeof rcpt, "RCPT TO:%s", av[1]);
    if (rlen < 0 || rlen >= text_size) return refuse(av[0], "recipient address too long");
    if (!one_line(av[1])) return refuse(av[0], "recipient address holds a line break");
    const char* user = std::getenv("USER");
    if (!user) return refuse(av[0], "USER is not set: it names the sender");
    if (!one_line(user)) return refuse(av[0], "USER holds a line break");
    for (int i = 2; i < ac; ++i)
        if (!one_line(av[i])) return refuse(av[0], "file name holds a line break");

    biosockinet sio(sockbuf::sock_stream);
    // Unconnected, the socket's local address is the wildcard, whose name is
    // this machine's own host name.
    sio->connect(sio->localhost(), "smtp", "tcp");

    // The name of the connected socket's local address; copied, as the next
    // host-name query overwrites the text.
    char host[text_size];
    const int nlen = std::snprintf(host, sizeof host, "%s", sio->localhost());
    if (nlen < 0 || nlen >= text_size) return refuse(av[0], "local host name too long");

    send_cmd(sio, nullptr);
    // A server answers a bare HELO with 501 and then refuses every command
    // of the mail transaction, so the greeting names the sender's host.
    char helo[text_size];
    const int hlen = std::snprintf(helo, sizeof helo, "HELO %s", host);
    if (hlen < 0 || hlen >= text_size) return refuse(av[0], "local host name too long");
    send_cmd(sio, helo);

    char sender[text_size];
    const int slen = std::snprintf(sender, sizeof sender, "MAIL FROM:<%s@%s>", user, host);
    if (slen < 0 || slen >= text_size) return refuse(av[0], "sender address too long");

    int status = 0;
    for (int i = 2; i < ac; ++i) {
        // A file that cannot be opened or read at all is found before
        // anything of its message is sent.
        std::ifstream file;
        if (const std::string why = open_readable(file, av[i]); !why.empty())
            return unreadable(why);

        // The first refusal of the message ends nothing: the dialogue goes on.
        int replied[4];
        replied[0] = send_cmd(sio, sender);
        replied[1] = send_cmd(sio, rcpt);
        replied[2] = send_cmd(sio, "DATA");
        put(sio, "\r\n------------------------", av[i], "------------------------\r\n");

        char buf[text_size];
        std::string reason;
        while (next_line(file, buf, reason)) {
            // With CR LF line ends the lone period reads as ".\r".
            if (std::strcmp(buf, ".") == 0 || std::strcmp(buf, ".\r") == 0) {
                // The message stays unfinished: the server drops it when the
                // connection closes.
                std::cerr << av[0] << ": char '.' on a line of its own\n";
                return 1;
            }
            // The line goes out with a CR LF of its own: a CR LF line end read
            // with it would leave a stray CR, which strict servers refuse.
            drop_line_cr(file, buf);
            // The server takes the first period off a line that begins with
            // one: doubled, the line arrives as it is in the file.
            put(sio, buf[0] == '.' ? "." : "", buf, "\r\n");
        }
        // A body cut short must not pass for the whole message: unfinished,
        // it is dropped when the connection closes.
        if (!reason.empty()) return unreadable("cannot read " + std::string(av[i]) + ": " + reason);
        put(sio, "\r\n.\r\n");
        replied[3] = send_cmd(sio, nullptr);
        for (const int digit : replied) {
            if (refusal(digit)) {
                std::cerr << av[0] << ": the message of " << av[i] << " was not accepted\n";
                status = 1;
                break;
            }
        }
    }
    send_cmd(sio, "QUIT");
    return status;
}
