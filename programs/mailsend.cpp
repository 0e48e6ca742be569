// mailsend: mails each file named on the command line, as one message each,
// to one recipient through an SMTP server. The sender is USER@HOSTNAME from
// the environment. Everything on standard output is the server's replies.
// A message the server did not accept (a refusal, 4yz or 5yz, of its sender,
// its recipient or its end, or no go-ahead to its "DATA", after which
// nothing of the file is sent) is named on the error stream at once, before
// anything more is sent; the dialogue goes on, and the status is 1. When
// the connection ends (the server closed it, or it failed), the message
// under way, unless named already, and every file not sent are named before
// the socket error; the status is 1. A message file that cannot be read
// ends the run too, with its name and the reason. When every message was
// accepted, a server that ends the connection instead of answering QUIT
// has done the job all the same: that is said, and the status is 0. The
// recipient and the sender are refused before connecting when they hold a
// line break, which would split their command line.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "crtplat.h"
#include "smtp.h"

namespace {

// A refusal, temporary or for good; replies to HELO, HELP and RSET are not
// asked about: they say nothing about a message.
bool refused(const smtp::smtpbuf& b) {
    const char digit = b.reply_code()[0];
    return digit == '4' || digit == '5';
}

}  // namespace

int main(int ac, char** av) {
    guard_std_streams();
    const char* const self = ac > 0 && av[0] ? av[0] : "mailsend";
    if (ac < 4) {
        std::cerr << "USAGE: " << self << " host recipient files...\n";
        return 1;
    }

    // The sender mailbox is checked before anything goes to the network.
    const char* const user = std::getenv("USER");
    const char* const hostname = std::getenv("HOSTNAME");
    if (!user || !*user || !hostname || !*hostname) {
        std::cerr << self << ": USER and HOSTNAME must be set: the sender is USER@HOSTNAME\n";
        return 1;
    }
    if (!single_line(self, "recipient address", av[2]) || !single_line(self, "USER", user) ||
        !single_line(self, "HOSTNAME", hostname))
        return 1;
    char sender[256];
    const int length = std::snprintf(sender, sizeof sender, "%s@%s", user, hostname);
    if (length < 0 || length >= static_cast<int>(sizeof sender)) {
        std::cerr << self << ": the sender USER@HOSTNAME is longer than " << sizeof sender - 1
                  << " characters\n";
        return 1;
    }

    bsmtp client(&std::cout, 0);
    client->connect(av[1]);
    message_outcomes messages(self, av + 3, ac - 3);
    try {
        client->helo();
        client->help(nullptr);
        for (int i = 3; i < ac; ++i) {
            messages.begin();
            client->mail(sender);
            messages.judge(!refused(*client.rdbuf()));
            client->rcpt(av[2]);
            messages.judge(!refused(*client.rdbuf()));
            messages.judge(client->data(av[i]) && !refused(*client.rdbuf()));
            messages.settled();
            client->rset();
        }
    } catch (const sockerr&) {
        // Said before the socket error, which the runtime prints as the
        // exception leaves the program.
        messages.end_early();
        throw;
    }
    try {
        client->quit();
    } catch (const sockerr&) {
        if (!messages.quit_unanswered()) throw;
    }
    return messages.status();
}
