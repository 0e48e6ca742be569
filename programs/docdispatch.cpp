// docdispatch: mails each file named on the command line to one recipient
// through the SMTP server of this machine, writing the protocol lines itself
// and printing one reply line after each command.
//
//   docdispatch recipient-email-addr files...
//
// The recipient is used as typed (angle brackets are the user's to give).
// The sender is the value of USER at this machine's host name. A file line
// made of a lone period would end the message early, so it is refused. A
// server that closes the connection before a reply ends the run with status 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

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
// A reply that cannot come, the server having closed the connection, ends
// the program: no later command would be answered either, and a message
// sent on would be taken for delivered.
int send_cmd(iosockstream& s, const char* cmd) {
    if (cmd) put(s, cmd, "\r\n");
    char line[reply_size];
    line[0] = '\0';
    if (!s.getline(line, reply_count)) {
        std::cerr << self << ": the server closed the connection before its reply\n";
        std::exit(1);
    }
    std::cout << line << std::endl;
    return 0;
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

    for (int i = 2; i < ac; ++i) {
        send_cmd(sio, sender);
        send_cmd(sio, rcpt);
        send_cmd(sio, "DATA");
        put(sio, "\r\n------------------------", av[i], "------------------------\r\n");

        // A file that cannot be opened sends an empty body.
        std::ifstream file(av[i]);
        char buf[text_size];
        while (classic_getline(file, buf, line_count)) {
            if (std::strcmp(buf, ".") == 0) {
                // The message stays unfinished: the server drops it when the
                // connection closes.
                std::cerr << av[0] << ": char '.' on a line of its own\n";
                return 1;
            }
            put(sio, buf, "\r\n");
        }
        put(sio, "\r\n.\r\n");
        send_cmd(sio, nullptr);
    }
    send_cmd(sio, "QUIT");
    return 0;
}
