// filexfer: logs in to an FTP server, lists the current directory on standard
// output and quits. The password comes from the environment variable
// "passwd", never from the command line. Every reply and the listing are
// shown as the server sent them.
//
// Every command is sent whatever the server answered before; the status
// then says whether the job was done: 1, with a line on the error stream,
// when the login did not complete or the listing did not end positively.
// A user name or password holding a line break, which would split its
// command line, is refused before connecting.
#include <cstdlib>
#include <iostream>
#include <string>

#include "crtplat.h"
#include "ftp.h"

namespace {

// Why a command did not succeed, as the error line says it: the code of the
// reply that refused it, or that none came. A command whose reply could not
// be read (the server closed the connection) gives rca_error while the last
// code read is an earlier, positive reply's; a refused transfer gives
// rca_error after the refusal's own code.
std::string why(ftp::ftpbuf& fb, ftp::replycodea rc) {
    const std::string code = std::string(fb.reply_code()).substr(0, 3);
    const bool answered =
        !code.empty() && (code[0] == rc || (rc == ftp::rca_error && code[0] >= ftp::rca_error));
    return answered ? "the server answered " + code : "no reply came";
}

int report(const char* prog, const char* what, const std::string& reason) {
    std::cerr << prog << ": " << what << ": " << reason << std::endl;
    return 1;
}

}  // namespace

int main(int ac, char** av) {
    guard_std_streams();
    if (ac != 4) {
        std::cerr << "USAGE: " << (ac > 0 && av[0] ? av[0] : "filexfer")
                  << " hostname user filename\n";
        return 1;
    }

    const char* const password = std::getenv("passwd");
    if (!single_line(av[0], "user name", av[2]) || !single_line(av[0], "passwd", password))
        return 1;

    bftp f(&std::cout, 0);
    f->connect(av[1]);
    f->get_response();
    // Logged in when USER is accepted outright, or asks for the password
    // and PASS is accepted. The reason is taken before the next command
    // replaces the reply's code.
    const ftp::replycodea u = f->user(av[2]);
    std::string loginFailure = u == ftp::rca_poscomp ? "" : why(*f.rdbuf(), u);
    const ftp::replycodea p = f->passwd(password);
    if (u == ftp::rca_posinter) loginFailure = p == ftp::rca_poscomp ? "" : why(*f.rdbuf(), p);
    f->help();
    f->rep_type(ftp::rt_image);
    const ftp::replycodea l = f->list(nullptr, 0);
    const std::string listFailure = l == ftp::rca_poscomp ? "" : why(*f.rdbuf(), l);
    f->quit();

    // A listing after a failed login fails too; the login is the cause.
    if (!loginFailure.empty()) return report(av[0], "not logged in", loginFailure);
    if (!listFailure.empty()) return report(av[0], "the listing failed", listFailure);
    return 0;
}
