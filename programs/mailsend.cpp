// mailsend: mails each file named on the command line, as one message each,
// to one recipient through an SMTP server. The sender is USER@HOSTNAME from
// the environment. Everything on standard output is the server's replies.
// A message the server did not accept (a refusal, 4yz or 5yz, of its sender,
// its recipient or its end, or no go-ahead to its "DATA", after which
// nothing of the file is sent) is named on the error stream at once, before
// anything more is sent; the dialogue goes on, and the status is 1. A run
// that ends early once connected (the server closed the connection, a
// message file cannot be read) names the message under way, unless it was
// named already, and every file not sent, before the failure's own text;
// the status is 1.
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

// What became of the message files, said on the error stream: a refused
// one at its first refusal, so that a server that closes right after it
// still leaves it named; when the run ends early, the one under way and
// every one after it.
class outcomes {
public:
    outcomes(const char* self, char** files, int count)
        : self_(self), files_(files), count_(count) {}

    // The next file's dialogue begins.
    void begin() {
        pending_ = true;
        ++next_;
    }
    // A reply about the message under way: a refusal names it.
    void judge(bool accepted) {
        if (accepted || !pending_) return;
        say(files_[next_ - 1], "was not accepted");
        pending_ = false;
        refused_ = true;
    }
    // The message under way is accepted, or named already.
    void settled() { pending_ = false; }
    // The run ends here: the message under way was not accepted, and the
    // files after it were not sent.
    void end_early() {
        judge(false);
        for (; next_ < count_; ++next_) say(files_[next_], "was not sent");
    }
    int status() const { return refused_ ? 1 : 0; }

private:
    void say(const char* file, const char* what) const {
        std::cerr << self_ << ": the message of " << file << ' ' << what << std::endl;
    }

    const char* self_;
    char** files_;
    int count_;
    int next_ = 0;          // the first file whose dialogue has not begun
    bool pending_ = false;  // the message under way is neither accepted nor named
    bool refused_ = false;
};

}  // namespace

int main(int ac, char** av) {
    check_std_streams_at_exit();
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
    char sender[256];
    const int length = std::snprintf(sender, sizeof sender, "%s@%s", user, hostname);
    if (length < 0 || length >= static_cast<int>(sizeof sender)) {
        std::cerr << self << ": the sender USER@HOSTNAME is longer than " << sizeof sender - 1
                  << " characters\n";
        return 1;
    }

    bsmtp client(&std::cout, 0);
    client->connect(av[1]);
    outcomes messages(self, av + 3, ac - 3);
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
        client->quit();
    } catch (...) {
        // Said before the failure's own text, which the runtime prints as
        // the exception leaves the program.
        messages.end_early();
        throw;
    }
    return messages.status();
}
