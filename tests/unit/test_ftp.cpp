// The FTP client: exact command lines and reply handling against a scripted
// server on 127.0.0.1; the data connections against a scripted server that
// connects back as an active-mode server does; and, when the end-to-end test
// has started one (SEQIO_FTP_DIR), against a real FTP server.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dialog_server.h"
#include "ftp.h"
#include "scratch.h"

namespace {

namespace fs = std::filesystem;

static_assert(sizeof(ftp::reptype) == 1 && sizeof(ftp::replycodea) == 1);
static_assert(ftp::rca_error == '4' && ftp::rca_negtranscomp == '4' && ftp::rcb_filesys == '5');
static_assert(!std::is_copy_constructible_v<bftp>);
static_assert(std::is_base_of_v<protocol, ftp> && std::is_base_of_v<std::iostream, bftp>);

// An FTP buffer whose device hands over at most one byte per read, so every
// reply reaches the reply reader in one-byte pieces.
class OneByteFtpBuf : public ftp::ftpbuf {
public:
    using ftp::ftpbuf::ftpbuf;

protected:
    int readAtLeast(char* buf, int atleast, int maxr) override {
        return sockbuf::readAtLeast(buf, atleast, std::min(maxr, std::max(atleast, 1)));
    }
};
using onebyteftp = BFPSTREAM<OneByteFtpBuf, ftp>;

DialogServer::Script replyAll(std::string reply) {
    return [reply](const std::string&, DialogServer& peer) { peer.send(reply); };
}

std::string fileBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

// A fresh directory for the local files of one test, removed when it ends.
fs::path scratchDir() { return scratchDirForThisTest("test_ftp"); }

// The "PORT" argument of the local host's first address, as the client
// announces it for a listener bound to any address.
std::string localPortPrefix() {
    char name[64] = {};
    ::gethostname(name, sizeof name - 1);
    const hostent* hp = ::gethostbyname(name);
    if (!hp) return "?";
    std::string dotted = ::inet_ntoa(*reinterpret_cast<in_addr*>(hp->h_addr_list[0]));
    for (char& c : dotted)
        if (c == '.') c = ',';
    return dotted;
}

}  // namespace

TEST(FtpTables, LetterTables) {
    const char* const types[] = {"A N", "A T", "A C", "E N", "E T", "E C", "I", "L "};
    for (int i = 0; i < 8; ++i) EXPECT_STREQ(reptype[i], types[i]);
    EXPECT_STREQ(filestru[ftp::fs_record], "R");
    EXPECT_STREQ(transmode[ftp::tm_comp], "C");
    EXPECT_EQ(sizeof reptype, 64u);
    EXPECT_EQ(sizeof filestru, 24u);
}

TEST(FtpControl, IdentityAndServeClientsDoesNothing) {
    bftp f(nullptr, 0);
    EXPECT_STREQ(f->rfc_name(), "ftp");
    EXPECT_STREQ(f->rfc_doc(), "rfc959");
    EXPECT_STREQ(f->bindname(), "ftp");
    EXPECT_STREQ(f->protocol_name(), "tcp");
    EXPECT_STREQ(f->reply_code(), "");
    f->serve_clients(0);  // returns at once: nothing bound
    EXPECT_EQ(f->localport(), 0);
}

TEST(FtpControl, CommandLinesAreExact) {
    struct Case {
        std::function<ftp::replycodea(ftp::ftpbuf&)> op;
        const char* line;
    };
    const std::vector<Case> cases = {
        {[](ftp::ftpbuf& b) { return b.user("u"); }, "USER u\r\n"},
        {[](ftp::ftpbuf& b) { return b.passwd(nullptr); }, "PASS\r\n"},
        {[](ftp::ftpbuf& b) { return b.passwd("s3cret"); }, "PASS s3cret\r\n"},
        {[](ftp::ftpbuf& b) { return b.acct("acc"); }, "ACCT acc\r\n"},
        {[](ftp::ftpbuf& b) { return b.help(); }, "HELP\r\n"},
        {[](ftp::ftpbuf& b) { return b.noop(); }, "NOOP\r\n"},
        {[](ftp::ftpbuf& b) { return b.abort(); }, "ABOR\r\n"},
        {[](ftp::ftpbuf& b) { return b.cd("dir"); }, "CWD dir\r\n"},
        {[](ftp::ftpbuf& b) { return b.cd(""); }, "CWD \r\n"},
        {[](ftp::ftpbuf& b) { return b.pwd(); }, "PWD\r\n"},
        {[](ftp::ftpbuf& b) { return b.system(); }, "SYST\r\n"},
        {[](ftp::ftpbuf& b) { return b.status(); }, "STAT\r\n"},
        {[](ftp::ftpbuf& b) { return b.server_port(10000); }, "PASV 39,16\r\n"},
        {[](ftp::ftpbuf& b) { return b.rep_type(ftp::rt_image); }, "TYPE I\r\n"},
        {[](ftp::ftpbuf& b) { return b.rep_type(ftp::rt_local); }, "TYPE L \r\n"},
        {[](ftp::ftpbuf& b) { return b.rep_type(ftp::rt_ascii_nonprint); }, "TYPE A N\r\n"},
        {[](ftp::ftpbuf& b) { return b.rep_type(ftp::rt_ebcdic_asa); }, "TYPE E C\r\n"},
        {[](ftp::ftpbuf& b) { return b.file_stru(ftp::fs_record); }, "STRU R\r\n"},
        {[](ftp::ftpbuf& b) { return b.trans_mode(ftp::tm_block); }, "MODE B\r\n"},
        {[](ftp::ftpbuf& b) { return b.allocate(-5); }, "ALLO -5\r\n"},
        {[](ftp::ftpbuf& b) { return b.restart(4096); }, "REST 4096\r\n"},
        {[](ftp::ftpbuf& b) { return b.rmfile("f"); }, "DELE f\r\n"},
        {[](ftp::ftpbuf& b) { return b.rmdir("d"); }, "RMD d\r\n"},
        {[](ftp::ftpbuf& b) { return b.mkdir("d"); }, "MKD d\r\n"},
        {[](ftp::ftpbuf& b) { return b.useraddr("192.0.2.5", 10001); }, "PORT 192,0,2,5,39,17\r\n"},
        {[](ftp::ftpbuf& b) { return b.useraddr(sockinetaddr(0xC0000205UL, 10000)); },
         "PORT 192,0,2,5,39,16\r\n"},
        {[](ftp::ftpbuf& b) { return b.quit(); }, "QUIT\r\n"},
    };
    DialogServer server({"220 ready\r\n"}, replyAll("200 ok\r\n"));
    std::ostringstream echo;
    bftp f(&echo, 0);
    f->connect("127.0.0.1", server.port());
    ASSERT_EQ(f->get_response(), ftp::rca_poscomp);
    for (const Case& c : cases) {
        const size_t before = server.received().size();
        EXPECT_EQ(c.op(*f.rdbuf()), ftp::rca_poscomp) << c.line;
        EXPECT_EQ(server.received().substr(before), c.line);
    }
    EXPECT_STREQ(f->reply_code(), "200 ");
    // The commands themselves are never echoed: only the replies are.
    std::string replies = "220 ready\r\n";
    for (size_t i = 0; i < cases.size(); ++i) replies += "200 ok\r\n";
    EXPECT_EQ(echo.str(), replies);
}

TEST(FtpControl, PortAnnouncesTheLocalHostForAnyAddress) {
    DialogServer server({"220 ready\r\n"}, replyAll("200 ok\r\n"));
    bftp f(nullptr, 0);
    f->connect("127.0.0.1", server.port());
    f->get_response();
    EXPECT_EQ(f->useraddr(sockinetaddr(0UL, 10000)), ftp::rca_poscomp);
    EXPECT_EQ(server.received(), "PORT " + localPortPrefix() + ",39,16\r\n");
}

TEST(FtpControl, RenameAndNullPaths) {
    DialogServer server({"220 ready\r\n"}, [](const std::string& line, DialogServer& peer) {
        if (line == "RNFR gone\r\n")
            peer.send("550 no such file\r\n");
        else if (line.rfind("RNFR", 0) == 0)
            peer.send("350 ready for RNTO\r\n");
        else
            peer.send("250 done\r\n");
    });
    bftp f(nullptr, 0);
    f->connect("127.0.0.1", server.port());
    f->get_response();
    // Nothing goes out for a missing path.
    EXPECT_EQ(f->rename("a", nullptr), ftp::rca_error);
    EXPECT_EQ(f->rename(nullptr, "b"), ftp::rca_error);
    EXPECT_EQ(f->putfile(nullptr, "r"), ftp::rca_error);
    EXPECT_EQ(f->putfile(nullptr), ftp::rca_error);
    EXPECT_EQ(f->append(nullptr, "r"), ftp::rca_error);
    EXPECT_EQ(server.received(), "");
    // A refused "RNFR" is not followed by "RNTO".
    EXPECT_EQ(f->rename("gone", "b"), ftp::rca_error);
    EXPECT_EQ(f->rename("a", "b"), ftp::rca_poscomp);
    EXPECT_EQ(server.received(), "RNFR gone\r\nRNFR a\r\nRNTO b\r\n");
}

// A line end in an argument would let the rest of the text be taken as
// further commands: such an argument is refused and nothing is sent.
TEST(FtpControl, ArgumentsWithLineEndsAreRefused) {
    const fs::path dir = scratchDir();
    writeFile(dir / "local", "data");
    const std::string local = (dir / "local").string();
    const std::string fetched = (dir / "fetched").string();
    const std::vector<std::function<ftp::replycodea(ftp::ftpbuf&)>> ops = {
        [](ftp::ftpbuf& b) { return b.user("anonymous\r\nDELE x"); },
        [](ftp::ftpbuf& b) { return b.passwd("pw\nDELE x"); },
        [](ftp::ftpbuf& b) { return b.cd("dir\rDELE x"); },
        [](ftp::ftpbuf& b) { return b.mkdir("\r\n"); },
        [](ftp::ftpbuf& b) { return b.rename("a", "b\r\nDELE x"); },
        [](ftp::ftpbuf& b) { return b.rename("a\r\nDELE x", "b"); },
        [](ftp::ftpbuf& b) { return b.list("x\r\nDELE y", 0); },
        [&](ftp::ftpbuf& b) { return b.getfile("x\r\nDELE y", fetched.c_str()); },
        [&](ftp::ftpbuf& b) { return b.putfile(local.c_str(), "x\nDELE y"); },
        [&](ftp::ftpbuf& b) { return b.append(local.c_str(), "x\rDELE y"); },
    };
    DialogServer server({"220 ready\r\n"}, replyAll("200 ok\r\n"));
    bftp f(nullptr, 0);
    f->connect("127.0.0.1", server.port());
    f->get_response();
    for (const auto& op : ops) EXPECT_EQ(op(*f.rdbuf()), ftp::rca_error);
    EXPECT_EQ(f->noop(), ftp::rca_poscomp);
    EXPECT_EQ(server.received(), "NOOP\r\n");
    EXPECT_FALSE(fs::exists(fetched));
}

// The reply reader gathers lines that arrive in pieces, and lines longer than
// the get region, and ends a multi-line reply only at its code and a blank.
TEST(FtpReplies, WholeAndInOneBytePieces) {
    const std::string longLine = "214-" + std::string(10000, 'x') + "\r\n";
    const std::string help = "214-The following commands are recognized:\r\n" + longLine +
                             " HELP NOOP\r\n214-inner line\r\n2140 not the end\r\n214 Help OK.\r\n";
    for (const bool pieces : {false, true}) {
        SCOPED_TRACE(pieces ? "one-byte pieces" : "at once");
        DialogServer server({"230 User logged in, proceed.\r\n", pieces ? 1 : 0},
                            [&](const std::string& line, DialogServer& peer) {
                                peer.send(line == "HELP\r\n" ? help : "200 ok\r\n");
                            });
        std::ostringstream echo;
        std::unique_ptr<ftp> f;
        if (pieces)
            f = std::make_unique<onebyteftp>(&echo, 0);
        else
            f = std::make_unique<bftp>(&echo, 0);
        (*f)->connect("127.0.0.1", server.port());
        EXPECT_EQ((*f)->get_response(), ftp::rca_poscomp);
        EXPECT_EQ(echo.str(), "230 User logged in, proceed.\r\n");
        EXPECT_STREQ((*f)->reply_code(), "230 ");
        EXPECT_EQ((*f)->help(), ftp::rca_poscomp);
        EXPECT_EQ(echo.str(), "230 User logged in, proceed.\r\n" + help);
        EXPECT_EQ((*f)->noop(), ftp::rca_poscomp);
        EXPECT_EQ(echo.str(), "230 User logged in, proceed.\r\n" + help + "200 ok\r\n");
    }
}

TEST(FtpReplies, WithoutEchoRepliesAreConsumedSilently) {
    DialogServer server(
        {"220-first\r\n220 ready\r\n"}, [](const std::string& line, DialogServer& peer) {
            peer.send(line == "HELP\r\n" ? "214-a\r\n b\r\n214 c\r\n" : "502 not here\r\n");
        });
    bftp f(nullptr, 0);
    f->connect("127.0.0.1", server.port());
    EXPECT_EQ(f->get_response(), ftp::rca_poscomp);
    EXPECT_EQ(f->help(), ftp::rca_poscomp);
    EXPECT_EQ(f->noop(), ftp::rca_negpermcomp);
    EXPECT_STREQ(f->reply_code(), "502 ");
}

namespace {

// An FTP buffer whose device hands over scripted pieces, one per read.
class ScriptedReadFtpBuf : public ftp::ftpbuf {
public:
    ScriptedReadFtpBuf(int sock, std::ostream* out, std::deque<std::string> pieces)
        : ftp::ftpbuf(sockbuf::sockdesc(sock), out), pieces(std::move(pieces)) {}

protected:
    int readAtLeast(char* buf, int, int maxr) override {
        if (pieces.empty()) return 0;
        const std::string piece = pieces.front();
        EXPECT_LE(piece.size(), static_cast<size_t>(maxr));
        pieces.pop_front();
        std::memcpy(buf, piece.data(), piece.size());
        return static_cast<int>(piece.size());
    }

private:
    std::deque<std::string> pieces;
};

}  // namespace

// Bytes read ahead into the consumed front of the get region (mayberead)
// come after the current ones when a reply line is gathered.
TEST(FtpReplies, ReadAheadIsKeptInOrder) {
    const std::string first = "220 " + std::string(94, 'a') + "\r\n";  // 100 bytes
    std::string second = "230-";
    for (int i = 0; i < 5000; ++i) second += static_cast<char>('a' + i % 26);
    second += "\r\n230 done\r\n";
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::ostringstream echo;
    ScriptedReadFtpBuf buf(
        sv[0], &echo,
        {first + second.substr(0, 3996), second.substr(3996, 100), second.substr(4096)});
    EXPECT_EQ(buf.get_response(), ftp::rca_poscomp);
    EXPECT_EQ(echo.str(), first);
    buf.mayberead();  // the region is full to its end: this fills its front
    EXPECT_EQ(buf.in_avail(), 3996);
    EXPECT_EQ(buf.howmanyc(), 4096);  // and 100 read ahead
    EXPECT_EQ(buf.get_response(), ftp::rca_poscomp);
    EXPECT_EQ(echo.str(), first + second);
    ::close(sv[1]);
}

// Once the server has closed the control connection no reply can come: the
// command that meets the end, and every command after it, gives rca_error
// and sends nothing more (a download makes no local file). A reply read
// whole before the close keeps its digit.
TEST(FtpReplies, ClosedConnectionIsAnError) {
    const fs::path dir = scratchDir();
    {
        DialogServer server({"220 ready\r\n"}, [](const std::string& line, DialogServer& peer) {
            if (line.rfind("USER", 0) == 0) {
                peer.send("331 password please\r\n");
            } else {
                peer.send("230 logged in\r\n");
                peer.closeAfterReply();
            }
        });
        std::ostringstream echo;
        {
            bftp f(&echo, 0);
            f->connect("127.0.0.1", server.port());
            EXPECT_EQ(f->get_response(), ftp::rca_poscomp);
            EXPECT_EQ(f->user("u"), ftp::rca_posinter);
            EXPECT_EQ(f->passwd("p"), ftp::rca_poscomp);
            EXPECT_EQ(f->noop(), ftp::rca_error);
            EXPECT_EQ(f->help(), ftp::rca_error);
            EXPECT_EQ(f->list(nullptr, 0), ftp::rca_error);
            EXPECT_EQ(f->getfile("remote", (dir / "local").c_str()), ftp::rca_error);
            EXPECT_FALSE(fs::exists(dir / "local"));
            EXPECT_EQ(f->quit(), ftp::rca_error);
            EXPECT_EQ(f->get_response(), ftp::rca_error);
            EXPECT_STREQ(f->reply_code(), "230 ");
        }
        server.join();
        EXPECT_EQ(echo.str(), "220 ready\r\n331 password please\r\n230 logged in\r\n");
        const std::string sent = server.received();
        EXPECT_EQ(sent.substr(0, 16), "USER u\r\nPASS p\r\n");
        for (const char* later : {"HELP", "PORT", "LIST", "QUIT"})
            EXPECT_EQ(sent.find(later), std::string::npos) << later;
    }
    {
        DialogServer server({"120 wait\r\n", 0, true}, nullptr);
        bftp f(nullptr, 0);
        f->connect("127.0.0.1", server.port());
        EXPECT_EQ(f->get_response(), ftp::rca_posprelim);
        EXPECT_EQ(f->get_response(), ftp::rca_error);  // at once: the stream has ended
        EXPECT_STREQ(f->reply_code(), "120 ");
    }
    {
        // Ended before any reply, or in the middle of the first line.
        DialogServer server({"22", 0, true}, nullptr);
        std::ostringstream echo;
        bftp f(&echo, 0);
        f->connect("127.0.0.1", server.port());
        EXPECT_EQ(f->get_response(), ftp::rca_error);
        EXPECT_STREQ(f->reply_code(), "");
        EXPECT_EQ(echo.str(), "");  // an incomplete line is not shown
    }
}

namespace {

// The server side of active-mode transfers: it connects back to the address
// of the last "PORT" (always on 127.0.0.1), sends or receives the data, and
// keeps the remote files in a map.
struct ScriptedFtpServer {
    std::mutex mutex;
    std::map<std::string, std::string> files;
    std::vector<std::string> portArgs;
    int dataPort = 0;
    std::function<void()> beforeData;  // runs (under the mutex) before a transfer starts

    // The transfer command answered with `first` and then, after a pause or
    // in the same segment (together), `second`, never connecting; an empty
    // second closes the control connection instead.
    struct Refusal {
        std::string command, first, second;
        bool together = false;
    } refusal;
    // Connections made to a client still waiting after a refusal.
    int lateConnections = 0;
    static constexpr int lateMs = 10000;
    // LIST, when set: these replies go out each after a pause, and the data
    // connection comes after them (or, with listDataFirst, before them all),
    // then the 226 unless it was among them.
    std::vector<std::string> listReplies;
    bool listDataFirst = false;

    // The port of a "PORT" argument, h1,h2,h3,h4,p1,p2.
    static int portOf(const std::string& arg) {
        int h[6] = {};
        std::sscanf(arg.c_str(), "%d,%d,%d,%d,%d,%d", &h[0], &h[1], &h[2], &h[3], &h[4], &h[5]);
        return h[4] * 256 + h[5];
    }

    int connectBack() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(dataPort));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ADD_FAILURE() << "cannot connect back to port " << dataPort;
        }
        return fd;
    }

    static void sendData(int fd, const std::string& data) {
        for (size_t at = 0; at < data.size();) {
            const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
    }

    void refuse(DialogServer& peer) {
        if (refusal.together) {
            peer.send(refusal.first + refusal.second);
        } else {
            peer.send(refusal.first);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (!refusal.second.empty()) peer.send(refusal.second);
        }
        if (refusal.second.empty()) peer.closeAfterReply();
        // A client still waiting for the data connection would hang the test:
        // it gets one late, with "late" on it, and fails instead.
        if (peer.awaitClient(lateMs)) return;
        ++lateConnections;
        const int fd = connectBack();
        sendData(fd, "late");
        ::shutdown(fd, SHUT_WR);
        char buf[4096];
        for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, DialogServer::waitMs) == 1;)
            if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
        ::close(fd);
    }

    void operator()(const std::string& line, DialogServer& peer) {
        std::lock_guard<std::mutex> lock(mutex);
        const std::string cmd = line.substr(0, 4);
        const std::string arg = line.size() > 7 ? line.substr(5, line.size() - 7) : "";
        if (cmd == "PORT") {
            portArgs.push_back(arg);
            dataPort = portOf(arg);
            peer.send("200 PORT ok\r\n");
        } else if (cmd == refusal.command) {
            refuse(peer);
        } else if (cmd == "LIST" && !listReplies.empty()) {
            const auto connectAndList = [this] {
                const int fd = connectBack();
                sendData(fd, "listing\r\n");
                ::close(fd);
            };
            if (listDataFirst) connectAndList();
            for (const std::string& r : listReplies) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                peer.send(r);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (!listDataFirst) connectAndList();
            if (listReplies.back().find("226") == std::string::npos)
                peer.send("226 Transfer complete.\r\n");
        } else if (cmd == "RETR" && !files.count(arg)) {
            peer.send("550 No such file.\r\n");
        } else if (cmd == "LIST" || cmd == "NLST" || cmd == "RETR") {
            if (beforeData) beforeData();
            peer.send("150 Opening data connection.\r\n");
            const int fd = connectBack();
            std::string data = cmd == "RETR" ? files[arg] : "";
            if (cmd != "RETR")
                for (const auto& [name, bytes] : files) data += name + "\r\n";
            sendData(fd, data);
            ::close(fd);
            peer.send("226 Transfer complete.\r\n");
        } else if (cmd == "STOR" || cmd == "STOU" || cmd == "APPE") {
            if (beforeData) beforeData();
            peer.send("150 Ok to send data.\r\n");
            const int fd = connectBack();
            std::string data;
            char buf[65536];
            // Bounded: a client that sent the file elsewhere fails the test.
            for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, DialogServer::waitMs) == 1;) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                data.append(buf, static_cast<size_t>(n));
            }
            ::close(fd);
            const std::string name = cmd == "STOU" ? arg + ".unique" : arg;
            if (cmd == "APPE")
                files[name] += data;
            else
                files[name] = data;
            peer.send("226 Transfer complete.\r\n");
        } else {
            peer.send("200 ok\r\n");
        }
    }
};

}  // namespace

TEST(FtpData, TransfersOverActiveDataConnections) {
    const fs::path dir = scratchDir();
    const std::string big = randomBytes(300 * 1024 + 17, 5);
    ScriptedFtpServer remote;
    remote.files["big.bin"] = big;
    remote.files["empty"] = "";
    DialogServer server({"220 ready\r\n"},
                        [&remote](const std::string& l, DialogServer& p) { remote(l, p); });
    std::ostringstream echo;
    bftp f(&echo, 0);
    f->connect("127.0.0.1", server.port());
    f->get_response();

    // Downloads, byte for byte; a null local path takes the remote name.
    const fs::path local = dir / "big.copy";
    EXPECT_EQ(f->getfile("big.bin", local.c_str()), ftp::rca_poscomp);
    EXPECT_EQ(fileBytes(local), big);
    EXPECT_EQ(f->getfile("empty", (dir / "empty.copy").c_str()), ftp::rca_poscomp);
    EXPECT_TRUE(fs::exists(dir / "empty.copy"));
    EXPECT_EQ(fs::file_size(dir / "empty.copy"), 0u);
    // A refused download leaves the local file created and empty.
    EXPECT_EQ(f->getfile("missing", (dir / "missing").c_str()), ftp::rca_error);
    EXPECT_TRUE(fs::exists(dir / "missing"));
    EXPECT_EQ(fs::file_size(dir / "missing"), 0u);

    // Uploads: "STOR", "STOU" with the local path, "APPE" to the local name.
    EXPECT_EQ(f->putfile(local.c_str(), "up.bin"), ftp::rca_poscomp);
    EXPECT_EQ(f->putfile(local.c_str()), ftp::rca_poscomp);
    EXPECT_EQ(f->append(local.c_str(), nullptr), ftp::rca_poscomp);
    EXPECT_EQ(f->append(local.c_str(), nullptr), ftp::rca_poscomp);
    {
        std::lock_guard<std::mutex> lock(remote.mutex);
        EXPECT_EQ(remote.files["up.bin"], big);
        EXPECT_EQ(remote.files[local.string() + ".unique"], big);
        EXPECT_EQ(remote.files[local.string()], big + big);
    }

    // The listing goes to the echo stream, between the two replies.
    echo.str("");
    EXPECT_EQ(f->list(nullptr, 0), ftp::rca_poscomp);
    const std::string expected = "200 PORT ok\r\n150 Opening data connection.\r\n";
    EXPECT_EQ(echo.str().substr(0, expected.size()), expected);
    EXPECT_NE(echo.str().find("big.bin\r\nempty\r\n"), std::string::npos);
    EXPECT_EQ(echo.str().substr(echo.str().size() - 24), "226 Transfer complete.\r\n");
    // A null remote path only lists.
    const size_t before = server.received().size();
    EXPECT_EQ(f->getfile(nullptr, nullptr), ftp::rca_poscomp);
    EXPECT_EQ(f->list("sub dir", 1), ftp::rca_poscomp);
    const std::string sent = server.received().substr(before);
    EXPECT_NE(sent.find("\r\nLIST\r\n"), std::string::npos);
    EXPECT_NE(sent.find("\r\nNLST sub dir\r\n"), std::string::npos);
    EXPECT_EQ(sent.find("RETR"), std::string::npos);

    const std::string all = server.received();
    EXPECT_NE(all.find("RETR big.bin\r\n"), std::string::npos);
    EXPECT_NE(all.find("STOR up.bin\r\n"), std::string::npos);
    EXPECT_NE(all.find("STOU " + local.string() + "\r\n"), std::string::npos);
    EXPECT_NE(all.find("APPE " + local.string() + "\r\n"), std::string::npos);
    std::lock_guard<std::mutex> lock(remote.mutex);
    for (const std::string& arg : remote.portArgs)
        EXPECT_EQ(arg.substr(0, localPortPrefix().size() + 1), localPortPrefix() + ",");
}

namespace {

// Connects to the data port from 127.0.0.2 (loopback, but not the control
// connection's peer) before the server does. To a download it offers a forged
// file and ends its side, so that a client that took it would not wait for
// more; an upload it only waits for, so that whatever it gets arrives whole.
int connectStranger(int dataPort, bool forge) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000002);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind";
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(dataPort));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
    if (forge) {
        if (::send(fd, "forged", 6, MSG_NOSIGNAL) != 6) ADD_FAILURE() << "send";
        ::shutdown(fd, SHUT_WR);
    }
    return fd;
}

// The stranger's connection was closed without a byte of the transfer.
void expectClosedUnused(int stranger) {
    ASSERT_GE(stranger, 0);
    pollfd p{stranger, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, DialogServer::waitMs), 1);
    char c;
    EXPECT_LE(::recv(stranger, &c, 1, 0), 0) << "the stranger's connection was used";
    ::close(stranger);
}

}  // namespace

// A stranger that connects to the data port before the server, from another
// address than the control connection's peer, is closed unread; the server's
// own data connection then brings the file whole.
TEST(FtpData, DataConnectionOnlyFromTheControlPeer) {
    const fs::path dir = scratchDir();
    const std::string file = randomBytes(100000, 9);
    ScriptedFtpServer remote;
    remote.files["file.bin"] = file;
    int stranger = -1;
    remote.beforeData = [&remote, &stranger] { stranger = connectStranger(remote.dataPort, true); };
    DialogServer server({"220 ready\r\n"},
                        [&remote](const std::string& l, DialogServer& p) { remote(l, p); });
    bftp f(nullptr, 0);
    f->connect("127.0.0.1", server.port());
    f->get_response();
    EXPECT_EQ(f->getfile("file.bin", (dir / "copy").c_str()), ftp::rca_poscomp);
    EXPECT_TRUE(fileBytes(dir / "copy") == file) << "the data is not the server's";

    std::lock_guard<std::mutex> lock(remote.mutex);
    expectClosedUnused(stranger);
}

// The same for every upload: the stranger gets nothing of the file, and the
// server's own data connection takes it whole.
struct UploadCase {
    const char* command;
    ftp::replycodea (*op)(ftp::ftpbuf&, const char* local);
    const char* stored;  // the server's name for it; null: the local path made unique
};

void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.command; }

class FtpUpload : public testing::TestWithParam<UploadCase> {};

TEST_P(FtpUpload, DataConnectionOnlyFromTheControlPeer) {
    const UploadCase& c = GetParam();
    const fs::path dir = scratchDir();
    const std::string file = randomBytes(100000, 11);
    const std::string local = (dir / "local").string();
    writeFile(local, file);
    ScriptedFtpServer remote;
    int stranger = -1;
    remote.beforeData = [&remote, &stranger] {
        stranger = connectStranger(remote.dataPort, false);
    };
    DialogServer server({"220 ready\r\n"},
                        [&remote](const std::string& l, DialogServer& p) { remote(l, p); });
    bftp f(nullptr, 0);
    f->connect("127.0.0.1", server.port());
    f->get_response();
    EXPECT_EQ(c.op(*f.rdbuf(), local.c_str()), ftp::rca_poscomp);
    std::lock_guard<std::mutex> lock(remote.mutex);
    EXPECT_TRUE(remote.files[c.stored ? c.stored : local + ".unique"] == file)
        << "the server did not get the file whole";
    expectClosedUnused(stranger);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, FtpUpload,
    testing::Values(
        UploadCase{"STOR", [](ftp::ftpbuf& b, const char* l) { return b.putfile(l, "up.bin"); },
                   "up.bin"},
        UploadCase{"STOU", [](ftp::ftpbuf& b, const char* l) { return b.putfile(l); }, nullptr},
        UploadCase{"APPE", [](ftp::ftpbuf& b, const char* l) { return b.append(l, "app.bin"); },
                   "app.bin"}),
    [](const testing::TestParamInfo<UploadCase>& i) { return std::string(i.param.command); });

// A server that cannot open the data connection answers the transfer command
// with a preliminary reply, then a refusal, and never connects (RFC 959
// 4.2). The refusal ends the wait: it is the final reply, nothing is
// accepted, and the control connection goes on. A server that closes the
// control connection instead ends the wait too.
namespace {

struct RefusalCase {
    const char* name;
    ftp::replycodea (*op)(ftp::ftpbuf&, const fs::path& dir);
    ScriptedFtpServer::Refusal refusal;
    const char* emptyLocal;  // a download's local file, created and left empty
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

const std::string opening = "150 Opening data connection.\r\n";
const std::string aborted = "451 Requested action aborted: local error in processing.\r\n";

ftp::replycodea listOp(ftp::ftpbuf& b, const fs::path&) { return b.list(nullptr, 0); }
ftp::replycodea getOp(ftp::ftpbuf& b, const fs::path& dir) {
    return b.getfile("file.bin", (dir / "copy").c_str());
}
ftp::replycodea putOp(ftp::ftpbuf& b, const fs::path& dir) {
    writeFile(dir / "local", "local bytes");
    return b.putfile((dir / "local").c_str(), "up.bin");
}

}  // namespace

class FtpRefusedTransfer : public testing::TestWithParam<RefusalCase> {};

TEST_P(FtpRefusedTransfer, EndsWithTheReplyAndAcceptsNothing) {
    const RefusalCase& c = GetParam();
    const fs::path dir = scratchDir();
    ScriptedFtpServer remote;
    remote.files["file.bin"] = "remote bytes";
    remote.refusal = c.refusal;
    DialogServer server({"220 ready\r\n"},
                        [&remote](const std::string& l, DialogServer& p) { remote(l, p); });
    std::ostringstream echo;
    const bool closes = c.refusal.second.empty();
    {
        bftp f(&echo, 0);
        f->connect("127.0.0.1", server.port());
        f->get_response();
        echo.str("");
        EXPECT_EQ(c.op(*f.rdbuf(), dir), ftp::rca_error);
        const std::string last = closes ? c.refusal.first : c.refusal.second;
        EXPECT_EQ(f->reply_code(), last.substr(0, 4));
        EXPECT_EQ(echo.str(), "200 PORT ok\r\n" + c.refusal.first + c.refusal.second);
        // The next command goes on the control connection as usual.
        EXPECT_EQ(f->noop(), closes ? ftp::rca_error : ftp::rca_poscomp);
    }
    server.join();
    EXPECT_EQ(remote.lateConnections, 0) << "the client waited for a data connection";
    EXPECT_EQ(echo.str().find("late"), std::string::npos);
    if (c.emptyLocal) {
        EXPECT_TRUE(fs::exists(dir / c.emptyLocal));
        EXPECT_EQ(fileBytes(dir / c.emptyLocal), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, FtpRefusedTransfer,
    testing::Values(
        RefusalCase{"List150Then425",
                    listOp,
                    {"LIST", opening, "425 Can't open data connection.\r\n"},
                    nullptr},
        RefusalCase{"List125Then426InOneSegment",
                    listOp,
                    {"LIST", "125 Data connection already open; transfer starting.\r\n",
                     "426 Connection closed; transfer aborted.\r\n", true},
                    nullptr},
        RefusalCase{"Getfile150Then451", getOp, {"RETR", opening, aborted}, "copy"},
        RefusalCase{
            "Putfile150Then451InOneSegment", putOp, {"STOR", opening, aborted, true}, nullptr},
        RefusalCase{"Putfile150Then552",
                    putOp,
                    {"STOR", opening, "552 Exceeded storage allocation.\r\n"},
                    nullptr},
        RefusalCase{"List150ThenControlClosed", listOp, {"LIST", opening, ""}, nullptr}),
    [](const testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

// The data connection and the replies that refuse nothing, in any order:
// a pending connection is taken though a reply is buffered; another
// preliminary reply is shown and the wait goes on; a final 226 that
// overtook the connection (its last segments may be slower) is left for
// after the data. The transcript keeps its order.
TEST(FtpData, ConnectionAndRepliesInAnyOrderKeepTheTranscript) {
    const std::string opening = "150 Opening data connection.\r\n";
    const std::string done = "226 Transfer complete.\r\n";
    const struct {
        bool dataFirst;
        std::vector<std::string> replies;  // the 226 follows, unless among them
    } cases[] = {
        {true, {opening + done}},
        {false, {opening + done}},
        {false, {"125 Data connection already open.\r\n", opening}},
        {false, {opening, done}},
    };
    for (const auto& c : cases) {
        ScriptedFtpServer remote;
        remote.listReplies = c.replies;
        remote.listDataFirst = c.dataFirst;
        DialogServer server({"220 ready\r\n"},
                            [&remote](const std::string& l, DialogServer& p) { remote(l, p); });
        std::ostringstream echo;
        bftp f(&echo, 0);
        f->connect("127.0.0.1", server.port());
        f->get_response();
        echo.str("");
        const std::string label = (c.dataFirst ? "data, " : "") + c.replies[0];
        EXPECT_EQ(f->list(nullptr, 0), ftp::rca_poscomp) << label;
        std::string before;
        for (const std::string& r : c.replies) before += r;
        before.erase(std::min(before.find(done), before.size()));
        EXPECT_EQ(echo.str(), "200 PORT ok\r\n" + before + "listing\r\n" + done) << label;
        EXPECT_EQ(f->noop(), ftp::rca_poscomp) << label;
    }
}

TEST(FtpData, WithoutEchoNothingIsAccepted) {
    ScriptedFtpServer remote;
    remote.files["a"] = "x";
    DialogServer server({"220 ready\r\n"},
                        [&remote](const std::string& l, DialogServer& p) { remote(l, p); });
    bftp f(nullptr, 0);
    f->connect("127.0.0.1", server.port());
    f->get_response();
    // The server's connection waits in the backlog; the final reply is read.
    EXPECT_EQ(f->list(nullptr, 0), ftp::rca_poscomp);
    EXPECT_STREQ(f->reply_code(), "226 ");
    EXPECT_EQ(f->noop(), ftp::rca_poscomp);
    const std::string sent = server.received();
    EXPECT_EQ(sent.substr(0, 5), "PORT ");
    EXPECT_EQ(sent.substr(sent.find("\r\n") + 2), "LIST\r\nNOOP\r\n");
}

// A server that ends its side after the greeting and still reads: no reply
// can come, so the commands give rca_error, and the listing waits for no data
// connection (the server would make one, so a client that waited for it
// would not hang).
TEST(FtpData, HalfClosedControlConnectionWaitsForNothing) {
    ScriptedFtpServer remote;
    DialogServer server({"220 ready\r\n", 0, true},
                        [&remote](const std::string& line, DialogServer&) {
                            if (line.rfind("PORT ", 0) == 0)
                                remote.dataPort = ScriptedFtpServer::portOf(line.substr(5));
                            if (line.rfind("LIST", 0) == 0) ::close(remote.connectBack());
                        });
    std::ostringstream echo;
    {
        bftp f(&echo, 0);
        f->connect("127.0.0.1", server.port());
        EXPECT_EQ(f->get_response(), ftp::rca_poscomp);
        EXPECT_EQ(f->user("u"), ftp::rca_error);
        EXPECT_EQ(f->passwd("p"), ftp::rca_error);
        EXPECT_EQ(f->list(nullptr, 0), ftp::rca_error);
    }
    server.join();
    EXPECT_EQ(echo.str(), "220 ready\r\n");
    EXPECT_EQ(server.received(), "USER u\r\n");
}

// Needs ports 10000 and 10001 to itself: run in the private namespace.
TEST(FtpData, ListenerSkipsPortsInUse) {
    if (!std::getenv("SEQIO_NETNS")) GTEST_SKIP() << "runs in the private network namespace";
    sockinetbuf first(sockbuf::sock_stream, 0, 3), second(sockbuf::sock_stream, 0, 3);
    first.bind(10000);
    second.bind(10001);
    ScriptedFtpServer remote;
    DialogServer server({"220 ready\r\n"},
                        [&remote](const std::string& l, DialogServer& p) { remote(l, p); });
    std::ostringstream echo;
    bftp f(&echo, 0);
    f->connect("127.0.0.1", server.port());
    f->get_response();
    EXPECT_EQ(f->list(nullptr, 0), ftp::rca_poscomp);
    std::lock_guard<std::mutex> lock(remote.mutex);
    ASSERT_EQ(remote.portArgs.size(), 1u);
    EXPECT_EQ(remote.portArgs[0], localPortPrefix() + ",39,18");
}

// ---- against the real server the end-to-end test started ----

namespace {

struct RealServer {
    fs::path root;
    const char* user;
    const char* pass;
    static bool present() { return std::getenv("SEQIO_FTP_DIR") != nullptr; }
    RealServer()
        : root(std::getenv("SEQIO_FTP_DIR")),
          user(std::getenv("SEQIO_FTP_USER")),
          pass(std::getenv("SEQIO_FTP_PASS")) {}
};

// Local paths relative to a scratch directory made the working directory
// (so that "STOU" with the local path names a file the server may create).
struct InScratchDir {
    fs::path old = fs::current_path();
    explicit InScratchDir(const fs::path& p) { fs::current_path(p); }
    ~InScratchDir() { fs::current_path(old); }
};

}  // namespace

TEST(FtpRealServer, FileOperationsAreByteExact) {
    if (!RealServer::present()) GTEST_SKIP() << "needs the FTP server of the end-to-end test";
    const RealServer real;
    const fs::path dir = scratchDir();
    InScratchDir cwd(dir);
    const std::string big = randomBytes(384 * 1024 + 3, 11);
    writeFile("big.bin", big);
    writeFile("empty.bin", "");

    std::ostringstream echo;
    bftp f(&echo, 0);
    f->connect("testhost.seqio.test");  // the "ftp" service
    EXPECT_EQ(f->get_response(), ftp::rca_poscomp);
    EXPECT_EQ(f->user(real.user), ftp::rca_posinter);
    EXPECT_EQ(f->passwd(real.pass), ftp::rca_poscomp);
    EXPECT_EQ(echo.str().find(real.pass), std::string::npos);  // never shown
    EXPECT_EQ(f->rep_type(ftp::rt_image), ftp::rca_poscomp);
    EXPECT_EQ(f->mkdir("work"), ftp::rca_poscomp);
    EXPECT_TRUE(fs::is_directory(real.root / "work"));
    EXPECT_EQ(f->cd("work"), ftp::rca_poscomp);
    echo.str("");
    EXPECT_EQ(f->pwd(), ftp::rca_poscomp);
    EXPECT_EQ(echo.str(), "257 \"/work\" is the current directory.\r\n");

    EXPECT_EQ(f->putfile("big.bin", "remote.bin"), ftp::rca_poscomp);
    EXPECT_EQ(fileBytes(real.root / "work/remote.bin"), big);
    EXPECT_EQ(f->putfile("empty.bin", nullptr), ftp::rca_poscomp);
    EXPECT_TRUE(fs::exists(real.root / "work/empty.bin"));
    EXPECT_EQ(fs::file_size(real.root / "work/empty.bin"), 0u);
    EXPECT_EQ(f->getfile("remote.bin", "back.bin"), ftp::rca_poscomp);
    EXPECT_EQ(fileBytes("back.bin"), big);
    EXPECT_EQ(f->getfile("empty.bin", "empty.back"), ftp::rca_poscomp);
    EXPECT_TRUE(fs::exists("empty.back"));
    EXPECT_EQ(fs::file_size("empty.back"), 0u);

    EXPECT_EQ(f->append("big.bin", "remote.bin"), ftp::rca_poscomp);
    EXPECT_EQ(fileBytes(real.root / "work/remote.bin"), big + big);

    // "STOU": the server picks a name that begins with the given one.
    EXPECT_EQ(f->putfile("big.bin"), ftp::rca_poscomp);
    int unique = 0;
    for (const auto& e : fs::directory_iterator(real.root / "work")) {
        const std::string name = e.path().filename().string();
        if (name.rfind("big.bin.", 0) == 0) {
            ++unique;
            EXPECT_EQ(fileBytes(e.path()), big);
        }
    }
    EXPECT_EQ(unique, 1);

    EXPECT_EQ(f->rename("remote.bin", "renamed.bin"), ftp::rca_poscomp);
    EXPECT_TRUE(fs::exists(real.root / "work/renamed.bin"));
    EXPECT_FALSE(fs::exists(real.root / "work/remote.bin"));
    EXPECT_EQ(f->rename("no-such-file", "x"), ftp::rca_error);
    EXPECT_EQ(f->rmfile("renamed.bin"), ftp::rca_poscomp);
    EXPECT_FALSE(fs::exists(real.root / "work/renamed.bin"));
    EXPECT_EQ(f->getfile("no-such-file", "none"), ftp::rca_error);
    EXPECT_EQ(fs::file_size("none"), 0u);

    EXPECT_EQ(f->mkdir("gone"), ftp::rca_poscomp);
    EXPECT_EQ(f->rmdir("gone"), ftp::rca_poscomp);
    EXPECT_FALSE(fs::exists(real.root / "work/gone"));
    EXPECT_EQ(f->cd(".."), ftp::rca_poscomp);
    EXPECT_EQ(f->quit(), ftp::rca_poscomp);
}
