// The reply readers of mailprobe and siteroster end a reply when the server
// falls silent. What a run cannot show from outside is checked here: the
// time-out in force before is in force again afterwards, the stream is ready
// for the next command unless the server has gone, and text that came before
// the silence is printed. The programs' own sources are compiled in, each in
// a namespace of its own, with main renamed.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "crtplat.h"
#include "sockinet.h"

namespace mailprobe_program {
#define main main_
#include "../../programs/mailprobe.cpp"
#undef main
}  // namespace mailprobe_program

namespace siteroster_program {
#define main main_
#include "../../programs/siteroster.cpp"
#undef main
}  // namespace siteroster_program

namespace {

// A connected stream over one end of a socket pair; the test plays the
// server on the other end.
struct Dialogue {
    int server = -1;
    biosockinet* client = nullptr;

    Dialogue() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        server = fds[1];
        client = new biosockinet(sockbuf::sockdesc(fds[0]));
    }
    ~Dialogue() {
        delete client;
        if (server != -1) ::close(server);
    }
    void say(const std::string& text) const {
        ASSERT_EQ(::write(server, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void hang_up() {
        ::close(server);
        server = -1;
    }
    // The receive time-out now in force, left unchanged.
    int timeout() const {
        const int now = (*client)->recvtimeout(7);
        (*client)->recvtimeout(now);
        return now;
    }
};

// Standard output, caught for the life of the object.
struct Printed {
    std::ostringstream text;
    std::streambuf* saved = std::cout.rdbuf(text.rdbuf());
    ~Printed() { std::cout.rdbuf(saved); }
    std::string take() {
        std::string s = text.str();
        text.str("");
        return s;
    }
};

}  // namespace

TEST(MailprobeReplies, SilenceEndsAReplyAndKeepsWhatCame) {
    Dialogue d;
    (*d.client)->recvtimeout(7);
    const std::string longLine(300, 'a');
    d.say("220 one\r\n" + longLine + "\r\n220 tw");

    Printed out;
    mailprobe_program::get_text(*d.client);
    EXPECT_EQ(out.take(), "220 one\r\n" + longLine.substr(0, 254) + "\n" + longLine.substr(254) +
                              "\r\n220 tw\n");
    EXPECT_TRUE(d.client->good());
    EXPECT_EQ(d.timeout(), 7);

    // The stream goes on: the rest of the line, then the server hangs up.
    d.say("o\r\n");
    d.hang_up();
    mailprobe_program::get_text(*d.client);
    EXPECT_EQ(out.take(), "o\r\n");
    EXPECT_TRUE(d.client->eof());
    EXPECT_EQ(d.timeout(), 7);
}

// Takes the full 30 seconds of the reader's silence.
TEST(SiterosterReplies, SilenceEndsAReplyAndRestoresTheTimeout) {
    Dialogue d;
    EXPECT_EQ(d.timeout(), -1);
    d.say("BEGIN\r\nhalf\r\npart");

    Printed out;
    EXPECT_EQ(siteroster_program::get_text(*d.client),
              "the reply ended in the middle of a line, before its END line: the server was "
              "silent for 30 seconds");
    EXPECT_EQ(out.take(), "BEGIN\r\nhalf\r\npart\n");
    EXPECT_TRUE(d.client->good());
    EXPECT_EQ(d.timeout(), -1);
}

TEST(SiterosterReplies, EndLineEndsAReplyAndLeavesTheRest) {
    Dialogue d;
    (*d.client)->recvtimeout(5);
    d.say("BEGIN\r\nhost\r\nEND\r\nAFTER\r\n");

    Printed out;
    EXPECT_EQ(siteroster_program::get_text(*d.client), "");
    EXPECT_EQ(out.take(), "BEGIN\r\nhost\r\nEND\r\n");
    EXPECT_EQ(d.timeout(), 5);
    char rest[16];
    d.client->getline(rest, sizeof rest);
    EXPECT_STREQ(rest, "AFTER\r");
}
