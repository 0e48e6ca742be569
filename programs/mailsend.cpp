// mailsend: mails each file named on the command line, as one message each,
// to one recipient through an SMTP server. The sender is USER@HOSTNAME from
// the environment. Everything on standard output is the server's replies.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "crtplat.h"
#include "smtp.h"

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
    client->helo();
    client->help(nullptr);
    for (int i = 3; i < ac; ++i) {
        client->mail(sender);
        client->rcpt(av[2]);
        client->data(av[i]);
        client->rset();
    }
    client->quit();
    return 0;
}
