// filexfer: logs in to an FTP server, lists the current directory on standard
// output and quits. The password comes from the environment variable
// "passwd", never from the command line. Every reply and the listing are
// shown as the server sent them.
#include <cstdlib>
#include <iostream>

#include "crtplat.h"
#include "ftp.h"

int main(int ac, char** av) {
    check_std_streams_at_exit();
    if (ac != 4) {
        std::cerr << "USAGE: " << (ac > 0 && av[0] ? av[0] : "filexfer")
                  << " hostname user filename\n";
        return 1;
    }

    bftp f(&std::cout, 0);
    f->connect(av[1]);
    f->get_response();
    f->user(av[2]);
    f->passwd(std::getenv("passwd"));
    f->help();
    f->rep_type(ftp::rt_image);
    f->list(nullptr, 0);
    f->quit();
    return 0;
}
