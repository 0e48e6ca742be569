// The SMTP client against a scripted server on 127.0.0.1: exact command
// lines, the body encoding, the reply reading with and without an echo
// stream, and the refusal of arguments that would inject commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <unistd.h>
#include <chrono>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dialog_server.h"
#include "scratch.h"
#include "smtp.h"
#include "socktest.h"

namespace {

namespace fs = std::filesystem;

static_assert(std::is_base_of_v<protocol::protocolbuf, smtp::smtpbuf>);
static_assert(std::is_base_of_v<protocol, bsmtp> && !std::is_copy_constructible_v<bsmtp>);

// An SMTP buffer whose device hands over at most one byte per read.
class OneByteSmtpBuf : public smtp::smtpbuf {
public:
    using smtp::smtpbuf::smtpbuf;

protected:
    int readAtLeast(char* buf, int atleast, int maxr) override {
        return sockbuf::readAtLeast(buf, atleast, std::min(maxr, std::max(atleast, 1)));
    }
};
using onebytesmtp = BSMTPSTREAM<OneByteSmtpBuf, smtp>;

// Records every write it is given, so a test sees how a line was echoed.
class RecordingBuf : public std::streambuf {
public:
    std::vector<std::string> writes;
    std::string all() const {
        std::string s;
        for (const auto& w : writes) s += w;
        return s;
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        writes.emplace_back(s, static_cast<size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) writes.emplace_back(1, traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }
};

// A server that accepts any command, and a message after "DATA" when its
// reply to "DATA" is a go-ahead (3yz). After any other reply it reads
// commands again, as a real server does.
struct MailServer {
    bool inData = false;
    std::string body;  // the last message's bytes, as received
    std::vector<std::string> bodies;
    std::string helpReply = "214-help\r\n214 end\r\n";
    std::string dataReply = "354 go ahead\r\n";
    std::string endReply = "250 accepted\r\n";

    void operator()(const std::string& line, DialogServer& peer) {
        if (inData) {
            if (line == ".\r\n") {
                inData = false;
                bodies.push_back(body);
                peer.send(endReply);
            } else {
                body += line;
            }
            return;
        }
        if (line == "DATA\r\n") {
            inData = dataReply[0] == '3';
            body.clear();
            peer.send(dataReply);
        } else if (line.rfind("HELP", 0) == 0) {
            peer.send(helpReply);
        } else {
            peer.send("250 ok\r\n");
        }
    }
};

// A client with an echo stream that has connected to a MailServer and said
// "HELO": where most tests begin.
struct Greeted {
    MailServer mail;
    DialogServer server{{"220 hi\r\n"},
                        [this](const std::string& l, DialogServer& p) { mail(l, p); }};
    std::ostringstream echo;  // so that each command waits for its reply
    bsmtp s{&echo, 0};

    explicit Greeted(MailServer m = {}) : mail(std::move(m)) {
        s->connect("127.0.0.1", server.port());
        s->helo();
    }
};

// The encoding done by hand: LF to CR LF unless a CR is before it, a
// leading period doubled.
std::string encoded(const std::string& text) {
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        if (c == '\n') {
            out += out.empty() || out.back() != '\r' ? "\r\n" : "\n";
            lineStart = true;
            continue;
        }
        if (c == '.' && lineStart) out += '.';
        out += c;
        lineStart = false;
    }
    return out;
}

// Standard input replaced by a file for the life of the object.
class StdinFrom {
public:
    explicit StdinFrom(const fs::path& p) : saved_(::dup(0)) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        ::dup2(fd, 0);
        ::close(fd);
    }
    ~StdinFrom() {
        ::dup2(saved_, 0);
        ::close(saved_);
    }

private:
    int saved_;
};

fs::path scratchDir() { return scratchDirForThisTest("test_smtp"); }

int openDescriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace

TEST(SmtpBuf, IdentityAndServeClientsDoesNothing) {
    bsmtp s(nullptr, 0);
    EXPECT_STREQ(s->rfc_name(), "smtp");
    EXPECT_STREQ(s->rfc_doc(), "rfc821");
    EXPECT_STREQ(s->bindname(), "smtp");
    EXPECT_STREQ(s->protocol_name(), "tcp");
    s->serve_clients(0);
    EXPECT_EQ(s->localport(), 0);  // nothing bound
}

TEST(SmtpBuf, CommandLinesAreExact) {
    MailServer mail;
    DialogServer server({"220 hello there\r\n"},
                        [&mail](const std::string& l, DialogServer& p) { mail(l, p); });
    std::ostringstream echo;
    bsmtp s(&echo, 0);
    s->connect("127.0.0.1", server.port());
    const std::string me = s->localhost();
    struct Case {
        std::function<void(smtp::smtpbuf&)> op;
        std::string line;   // "" when nothing may be sent
        std::string reply;  // what the echo gets
    };
    const std::vector<Case> cases = {
        {[](smtp::smtpbuf& b) { b.helo(); }, "HELO " + me + "\r\n",
         "220 hello there\r\n250 ok\r\n"},
        {[](smtp::smtpbuf& b) { b.mail("me@seqio.test"); }, "MAIL FROM:<me@seqio.test>\r\n",
         "250 ok\r\n"},
        {[](smtp::smtpbuf& b) { b.mail(nullptr); }, "MAIL FROM:<>\r\n", "250 ok\r\n"},
        {[](smtp::smtpbuf& b) { b.rcpt("you@seqio.test"); }, "RCPT TO:<you@seqio.test>\r\n",
         "250 ok\r\n"},
        {[](smtp::smtpbuf& b) { b.rcpt(nullptr); }, "", ""},
        {[](smtp::smtpbuf& b) { b.help(nullptr); }, "HELP \r\n", "214-help\r\n214 end\r\n"},
        {[](smtp::smtpbuf& b) { b.help("DATA"); }, "HELP DATA\r\n", "214-help\r\n214 end\r\n"},
        {[](smtp::smtpbuf& b) { b.vrfy(nullptr); }, "VRFY \r\n", "250 ok\r\n"},
        {[](smtp::smtpbuf& b) { b.vrfy("user"); }, "VRFY user\r\n", "250 ok\r\n"},
        {[](smtp::smtpbuf& b) { b.expn(nullptr); }, "EXPN \r\n", "250 ok\r\n"},
        {[](smtp::smtpbuf& b) { b.expn("list"); }, "EXPN list\r\n", "250 ok\r\n"},
        {[](smtp::smtpbuf& b) { b.noop(); }, "NOOP\r\n", "250 ok\r\n"},
        {[](smtp::smtpbuf& b) { b.turn(); }, "TURN\r\n", "250 ok\r\n"},
        {[](smtp::smtpbuf& b) { b.rset(); }, "RSET\r\n", "250 ok\r\n"},
        {[](smtp::smtpbuf& b) { b.quit(); }, "QUIT\r\n", "250 ok\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const size_t sentBefore = server.received().size();
        echo.str("");
        c.op(*s.rdbuf());
        EXPECT_EQ(server.received().substr(sentBefore), c.line);
        EXPECT_EQ(echo.str(), c.reply);
    }
}

TEST(SmtpBuf, BodyEncoding) {
    struct Case {
        std::string text;
        int len;  // -1: the whole text
        std::string wire;
    };
    const std::vector<Case> cases = {
        // A body that ends with its line end, or is empty, is ended by the
        // period line alone: the message gains no empty line.
        {"a\n.b\n", -1, "a\r\n..b\r\n.\r\n"},
        {".leading", -1, "..leading\r\n.\r\n"},
        {"", -1, ".\r\n"},
        {"x\n.\n", -1, "x\r\n..\r\n.\r\n"},
        {"no final newline", -1, "no final newline\r\n.\r\n"},
        {"a.b\n..c\n", -1, "a.b\r\n...c\r\n.\r\n"},
        {"abc\n.d", 2, "ab\r\n.\r\n"},  // only len bytes are read
        {"abc\n", 3, "abc\r\n.\r\n"},
        {"abc", -3, ".\r\n"},
        // CR LF line ends stay as they are; a lone CR stays too.
        {"a\r\n.b\r\n", -1, "a\r\n..b\r\n.\r\n"},
        {"\r\n\r\n", -1, "\r\n\r\n.\r\n"},
        {"\n", -1, "\r\n.\r\n"},
        {"lone\rcr\n\r", -1, "lone\rcr\r\n\r\r\n.\r\n"},
        {"\r\r\n.\n", -1, "\r\r\n..\r\n.\r\n"},
    };
    Greeted g;
    auto& [mail, server, echo, s] = g;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const size_t before = server.received().size();
        s->data(c.text.c_str(), c.len == -1 ? static_cast<int>(c.text.size()) : c.len);
        EXPECT_EQ(server.received().substr(before), "DATA\r\n" + c.wire);
    }
    size_t before = server.received().size();
    s->data(nullptr, 5);
    EXPECT_EQ(server.received().substr(before), "DATA\r\n.\r\n");
    // send_buf alone flushes nothing; a null buffer puts nothing.
    before = server.received().size();
    s->send_buf(nullptr, 5);
    s->send_buf(".x", 2);
    s->noop();
    EXPECT_EQ(server.received().substr(before), "..xNOOP\r\n");
}

// A file body goes in blocks of 1024 bytes that are one text: a period at
// a block boundary is doubled only when it begins a line.
TEST(SmtpBuf, FileBodies) {
    const fs::path dir = scratchDir();
    std::string blocks(3000, 'b');
    blocks[1023] = '\n';  // the period at 1024 begins a line
    blocks[1024] = '.';
    blocks[2048] = '.';  // this one does not
    for (size_t i = 100; i < blocks.size(); i += 100)
        if (i != 1000 && i != 2000) blocks[i] = '\n';
    // CR LF split by the first block boundary, with a period after it that
    // begins a line; a lone CR ending the second block.
    std::string crlf(2100, 'c');
    for (size_t i = 50; i < crlf.size(); i += 50) crlf.replace(i, 2, "\r\n");
    crlf.replace(1023, 3, "\r\n.");
    crlf[2047] = '\r';
    crlf += "\r\n";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"blocks", blocks}, {"lone", ".\n"}, {"periods", "..\n.a\n. b\nend"},
        {"empty", ""},      {"crlf", crlf},  {"block ends a line", std::string(1023, 'e') + "\n"},
    };
    Greeted g;
    auto& [mail, server, echo, s] = g;
    const int fds = openDescriptors();
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        std::ofstream(dir / name, std::ios::binary) << text;
        const size_t before = server.received().size();
        s->data((dir / name).c_str());
        // The period line alone after a body that ends with its line end.
        const bool ended = text.empty() || text.back() == '\n';
        EXPECT_EQ(server.received().substr(before),
                  "DATA\r\n" + encoded(text) + (ended ? ".\r\n" : "\r\n.\r\n"));
    }
    EXPECT_EQ(openDescriptors(), fds);  // every file closed again
    // No file name: the body is standard input.
    std::ofstream(dir / "stdin", std::ios::binary) << ".from stdin\n";
    size_t before = server.received().size();
    {
        StdinFrom in(dir / "stdin");
        s->data(static_cast<const char*>(nullptr));
    }
    EXPECT_EQ(server.received().substr(before), "DATA\r\n..from stdin\r\n.\r\n");
    EXPECT_EQ(openDescriptors(), fds);
}

// A body that cannot be had is refused before "DATA", its name and the
// system's reason in the text: a named file that cannot be opened (standard
// input must not be mailed in its place), and one that opens but cannot be
// read (no empty message in its place).
TEST(SmtpBuf, AnUnreadableBodyIsRefusedBeforeData) {
    const fs::path dir = scratchDir();
    const std::string missing = (dir / "missing").string();
    const std::string directory = (dir / "directory").string();
    fs::create_directory(directory);
    Greeted g;
    auto& [mail, server, echo, s] = g;
    const int fds = openDescriptors();
    const size_t before = server.received().size();
    try {
        s->data(missing.c_str());
        ADD_FAILURE() << "a missing file was mailed";
    } catch (const IAccessError& e) {
        EXPECT_EQ(e.errorId(), static_cast<unsigned long>(ENOENT));
        EXPECT_EQ(std::string(e.text()),
                  "Can not open message file " + missing + ": No such file or directory");
    }
    try {
        s->data(directory.c_str());
        ADD_FAILURE() << "a directory was mailed";
    } catch (const IDeviceError& e) {
        EXPECT_EQ(e.errorId(), static_cast<unsigned long>(EISDIR));
        EXPECT_EQ(std::string(e.text()),
                  "Can not read message file " + directory + ": Is a directory");
        ASSERT_EQ(e.locationCount(), 1u);
        EXPECT_STREQ(e.locationAtIndex(0)->fileName(), "smtp.cpp");
    }
    try {
        StdinFrom in(directory);
        s->data(static_cast<const char*>(nullptr));
        ADD_FAILURE() << "unreadable standard input was mailed";
    } catch (const IDeviceError& e) {
        EXPECT_STREQ(e.text(), "Can not read message from standard input: Is a directory");
    }
    EXPECT_EQ(openDescriptors(), fds);
    s->noop();  // the dialogue goes on
    EXPECT_EQ(server.received().substr(before), "NOOP\r\n");
    EXPECT_TRUE(mail.bodies.empty());
}

// A server that gave no go-ahead to "DATA" reads commands: the body would be
// taken for them, here a whole message of the body's own. Nothing of the
// body goes out, not even the end of the data; data() says so and
// reply_code() keeps the answer to "DATA"; the next command is answered in
// step. A go-ahead is any 3yz reply, and the body goes out.
TEST(SmtpBuf, TheBodyFollowsAGoAheadOnly) {
    const std::string injection =
        "MAIL FROM:<evil@attacker.example>\nRCPT TO:<victim@example.org>\nDATA\n"
        "Subject: injected\n\nbody\n.\nQUIT\n";
    const fs::path dir = scratchDir();
    std::ofstream(dir / "injection", std::ios::binary) << injection;
    const std::string file = (dir / "injection").string();
    const struct {
        const char* reply;
        const char* code;  // after the whole message
        bool goAhead;
    } replies[] = {
        {"503 need RCPT command\r\n", "503 ", false},
        {"554-no valid\r\n554 recipients\r\n", "554 ", false},
        {"451 later\r\n", "451 ", false},
        {"250 no go-ahead\r\n", "250 ", false},
        {"25\r\n", "", false},
        {"go ahead\r\n", "", false},  // a line without a code
        {"354 go ahead\r\n", "250 ", true},
        {"350 go on\r\n", "250 ", true},
    };
    for (const auto& r : replies) {
        for (const bool fromFile : {false, true}) {
            SCOPED_TRACE(std::string(r.reply) + (fromFile ? " (file)" : " (text)"));
            MailServer mail;
            mail.dataReply = r.reply;
            Greeted g(std::move(mail));
            const size_t before = g.server.received().size();
            g.echo.str("");
            const bool sent = fromFile ? g.s->data(file.c_str())
                                       : g.s->data(injection.data(), int(injection.size()));
            EXPECT_EQ(sent, r.goAhead);
            EXPECT_STREQ(g.s->reply_code(), r.code);
            g.s->rset();
            const std::string body = r.goAhead ? encoded(injection) + ".\r\n" : "";
            EXPECT_EQ(g.server.received().substr(before), "DATA\r\n" + body + "RSET\r\n");
            EXPECT_EQ(g.echo.str(),
                      std::string(r.reply) + (r.goAhead ? "250 accepted\r\n" : "") + "250 ok\r\n");
            const std::vector<std::string> stored =
                r.goAhead ? std::vector<std::string>{encoded(injection)}
                          : std::vector<std::string>{};
            EXPECT_EQ(g.mail.bodies, stored);
        }
    }
}

// A body read from a pipe comes as its writer writes it: a read that finds
// less than a block is no end of the body, only the end of the pipe is. The
// writer waits until the first line has been read before it writes the
// second, so the client's first read is a short one.
TEST(SmtpBuf, AFileBodyIsReadPastShortReads) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Greeted g;
    std::thread writer([&fds] {
        const std::string first = "first line\n", second = "second line\n";
        EXPECT_EQ(::write(fds[1], first.data(), first.size()), ssize_t(first.size()));
        int unread = 1;
        for (int i = 0; i < 2000 && unread > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (::ioctl(fds[0], FIONREAD, &unread) != 0) break;
        }
        EXPECT_EQ(unread, 0) << "the client never read the first line";
        EXPECT_EQ(::write(fds[1], second.data(), second.size()), ssize_t(second.size()));
        ::close(fds[1]);
    });
    // Joined also when data() throws (a joinable thread destroyed would end
    // the whole test program); the read end is closed after it.
    struct Joined {
        std::thread& t;
        int fd;
        ~Joined() {
            t.join();
            ::close(fd);
        }
    } joined{writer, fds[0]};
    const std::string name = "/dev/fd/" + std::to_string(fds[0]);
    EXPECT_TRUE(g.s->data(name.c_str()));
    ASSERT_EQ(g.mail.bodies.size(), 1u);
    EXPECT_EQ(g.mail.bodies[0], "first line\r\nsecond line\r\n");
}

// The code of the last reply read; a whole message whose "DATA" was refused
// ends there, with the refusal's code.
TEST(SmtpReplies, ReplyCode) {
    const fs::path dir = scratchDir();
    std::ofstream(dir / "body") << "x\n";
    const std::string body = (dir / "body").string();
    const auto file = [&body](smtp::smtpbuf& b) { b.data(body.c_str()); };
    const auto text = [](smtp::smtpbuf& b) { b.data("x\n", 2); };
    const auto help = [](smtp::smtpbuf& b) { b.help(nullptr); };
    struct Case {
        const char* name;
        const char* dataReply;
        const char* endReply;
        const char* helpReply;
        std::function<void(smtp::smtpbuf&)> op;
        const char* code;
    };
    const char* const go = "354 go ahead\r\n";
    const char* const ok = "250 accepted\r\n";
    const char* const multi = "214-first\r\n215 last\r\n";
    const std::vector<Case> cases = {
        {"HELO alone", go, ok, multi, [](smtp::smtpbuf&) {}, "250 "},
        {"multi-line: the first line's", go, ok, multi, help, "214 "},
        {"a line too short for a code", go, ok, "25\r\n", help, ""},
        {"accepted", go, ok, multi, file, "250 "},
        {"refused at the end", go, "550 no\r\n", multi, file, "550 "},
        {"refused at the end, text", go, "550 no\r\n", multi, text, "550 "},
        {"DATA refused", "554 no data\r\n", ok, multi, file, "554 "},
        {"DATA refused, text", "554 no data\r\n", ok, multi, text, "554 "},
        {"DATA put off", "451 later\r\n", ok, multi, text, "451 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MailServer mail;
        mail.dataReply = c.dataReply;
        mail.endReply = c.endReply;
        mail.helpReply = c.helpReply;
        DialogServer server({"220 hi\r\n"},
                            [&mail](const std::string& l, DialogServer& p) { mail(l, p); });
        std::ostringstream echo;
        bsmtp s(&echo, 0);
        EXPECT_STREQ(s->reply_code(), "");
        s->connect("127.0.0.1", server.port());
        s->helo();
        c.op(*s.rdbuf());
        EXPECT_STREQ(s->reply_code(), c.code) << echo.str();
    }
    // Without an echo stream nothing is read, so there is no code.
    MailServer mail;
    DialogServer server({"220 hi\r\n"},
                        [&mail](const std::string& l, DialogServer& p) { mail(l, p); });
    bsmtp s(nullptr, 0);
    s->connect("127.0.0.1", server.port());
    s->helo();
    s->data("x\n", 2);
    std::ostringstream out;
    out << s << s << s << s;  // greeting, HELO, DATA and the end, read here
    EXPECT_EQ(out.str(), "220 hi\r\n250 ok\r\n354 go ahead\r\n250 accepted\r\n");
    EXPECT_STREQ(s->reply_code(), "");
}

// A server that closes its sending side but goes on reading: a reply that
// can no longer come is a failure, never taken for an accepted command.
TEST(SmtpReplies, AConnectionClosedBeforeTheReplyThrows) {
    const struct {
        const char* greeting;
        std::function<void(bsmtp&)> op;
        const char* echoed;
    } cases[] = {
        {"220 hi\r\n", [](bsmtp& s) { s->helo(); }, "220 hi\r\n"},        // no reply to HELO
        {"220-first\r\n", [](bsmtp& s) { s->helo(); }, "220-first\r\n"},  // a greeting cut short
        // No acceptance after the go-ahead (the reply "DATA" reads first).
        {"354 go ahead\r\n", [](bsmtp& s) { s->data("body\n", 5); }, "354 go ahead\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.greeting);
        DialogServer server({c.greeting, 0, true}, nullptr);
        std::ostringstream echo;
        bsmtp s(&echo, 0);
        s->connect("127.0.0.1", server.port());
        EXPECT_EQ(socktest::errorOf([&] { c.op(s); }), 10057);
        EXPECT_EQ(echo.str(), c.echoed);
        // Every later command fails the same way.
        EXPECT_EQ(socktest::errorOf([&] { s->noop(); }), 10057);
    }
}

TEST(SmtpReplies, MultiLineAndPiecesAreEchoedWholeOnce) {
    for (const bool pieces : {false, true}) {
        SCOPED_TRACE(pieces ? "one-byte pieces" : "at once");
        MailServer mail;
        mail.helpReply = "214-first line\r\n214-second\r\n214 last\r\n";
        DialogServer server({"220 hi\r\n", pieces ? 1 : 0},
                            [&mail](const std::string& l, DialogServer& p) { mail(l, p); });
        RecordingBuf rec;
        std::ostream echo(&rec);
        std::unique_ptr<smtp> s;
        if (pieces)
            s = std::make_unique<onebytesmtp>(&echo, 0);
        else
            s = std::make_unique<bsmtp>(&echo, 0);
        (*s)->connect("127.0.0.1", server.port());
        (*s)->helo();
        EXPECT_EQ(rec.all(), "220 hi\r\n250 ok\r\n");
        rec.writes.clear();
        (*s)->help("x");
        const std::vector<std::string> want = {"214-first line\r\n", "214-second\r\n",
                                               "214 last\r\n"};
        EXPECT_EQ(rec.writes, want);  // one write per line, each whole
    }
}

TEST(SmtpReplies, ALineLongerThanTheGetRegionComesThrough) {
    Greeted g;
    auto& [mail, server, echo, s] = g;
    const std::string longLine = "214-" + std::string(9000, 'l') + "\r\n";
    mail.helpReply = longLine + "214 end\r\n";
    echo.str("");
    s->help(nullptr);
    s->noop();
    EXPECT_EQ(echo.str(), longLine + "214 end\r\n250 ok\r\n");
}

// Without an echo stream nothing is read; the replies wait and are read
// later through the stream, one reply for each use of its operator<<.
TEST(SmtpReplies, WithoutEchoRepliesAreReadThroughTheStream) {
    MailServer mail;
    mail.helpReply = "214-a\r\n214 b\r\n250 after the reply\r\n";
    DialogServer server({"220-first\r\n220 second\r\n"},
                        [&mail](const std::string& l, DialogServer& p) { mail(l, p); });
    bsmtp s(nullptr, 0);
    s->connect("127.0.0.1", server.port());
    s->helo();
    s->mail("a@b");
    s->help(nullptr);
    std::ostringstream out;
    out << s;
    EXPECT_EQ(out.str(), "220-first\r\n220 second\r\n");
    out << s << s;
    EXPECT_EQ(out.str(), "220-first\r\n220 second\r\n250 ok\r\n250 ok\r\n");
    // Bytes after a reply's last line stay for the next reader.
    out.str("");
    out << s << s;
    EXPECT_EQ(out.str(), "214-a\r\n214 b\r\n250 after the reply\r\n");
}

TEST(SmtpReplies, StreamReplyLines) {
    DialogServer server({"250-x\r\n250 x\r\n25\r\n\r\n250-y\r\n250-long line\r\n"}, nullptr);
    bsmtp s(nullptr, 0);
    s->connect("127.0.0.1", server.port());
    char buf[64];
    EXPECT_EQ(s.get_response(buf, 8), 1);
    EXPECT_STREQ(buf, "250-x\r");
    EXPECT_EQ(s.get_response(buf, 8), 0);
    EXPECT_EQ(s.get_response(buf, sizeof buf), 0);  // two characters
    EXPECT_STREQ(buf, "25\r");
    EXPECT_EQ(s.get_response(buf, sizeof buf), 0);  // an empty line
    EXPECT_EQ(s.get_response(buf, 7), 0);           // below 8: always 0
    EXPECT_STREQ(buf, "250-y\r");
    EXPECT_EQ(s.get_response(buf, 5), 0);
    EXPECT_STREQ(buf, "250-");  // cut; the rest follows
    EXPECT_EQ(s.get_response(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "long line\r");
}

// A line end in an argument would inject further commands: refused with
// IInvalidParameter before anything is put into the output.
TEST(SmtpBuf, ArgumentsWithLineEndsAreRefused) {
    struct Count {
        int entries = 0;
        static void sink(const IException&, void* self) { ++static_cast<Count*>(self)->entries; }
    } log;
    IException::setLogSink(&Count::sink, &log);
    const std::vector<std::function<void(smtp::smtpbuf&)>> ops = {
        [](smtp::smtpbuf& b) { b.mail("a@b>\r\nRCPT TO:<victim@elsewhere"); },
        [](smtp::smtpbuf& b) { b.rcpt("c@d>\nDATA"); },
        [](smtp::smtpbuf& b) { b.help("\r"); },
        [](smtp::smtpbuf& b) { b.vrfy("user\r\nQUIT"); },
        [](smtp::smtpbuf& b) { b.expn("list\n"); },
    };
    MailServer mail;
    DialogServer server({"220 hi\r\n"},
                        [&mail](const std::string& l, DialogServer& p) { mail(l, p); });
    std::ostringstream echo;
    bsmtp s(&echo, 0);
    s->connect("127.0.0.1", server.port());
    for (const auto& op : ops) {
        try {
            op(*s.rdbuf());
            ADD_FAILURE() << "not refused";
        } catch (const IInvalidParameter& e) {
            ASSERT_EQ(e.locationCount(), 1u);
            EXPECT_STREQ(e.locationAtIndex(0)->fileName(), "smtp.cpp");
        }
    }
    IException::setLogSink(nullptr, nullptr);
    EXPECT_EQ(log.entries, static_cast<int>(ops.size()));
    s->noop();
    // noop() may return on the unread greeting, before the server has read
    // the command: wait for it, boundedly.
    for (int i = 0; i < 1000 && server.received().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.received(), "NOOP\r\n");
}
