// Unix-domain addresses, buffers and streams: paths, the life of a bound
// path, the open mode a b stream gives its buffer, and owned connections.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "sockunix.h"
#include "socktest.h"

namespace {

// The class relations, copy bans and the pointer type that rdbuf() returns are all checked at
// compile time, so a header change that breaks one of them stops the build instead of failing a
// test.
static_assert(std::is_base_of_v<iosockunix, biosockunix>);
static_assert(std::is_base_of_v<iosockstream, biosockunix>);
static_assert(std::is_base_of_v<std::iostream, biosockunix>);
static_assert(std::is_base_of_v<sockunix, isockunix>);
static_assert(std::is_base_of_v<std::istream, bisockunix>);
static_assert(std::is_base_of_v<std::ostream, bosockunix>);
static_assert(std::is_base_of_v<sockaddr_un, sockunixaddr>);
static_assert(!std::is_default_constructible_v<bisockunix>);
static_assert(!std::is_copy_constructible_v<biosockunix>);
static_assert(!std::is_copy_assignable_v<iosockunix>);
static_assert(!std::is_copy_constructible_v<sockunixbuf>);
static_assert(std::is_same_v<decltype(std::declval<biosockunix&>().rdbuf()), sockunixbuf*>);

using socktest::errorOf;
using socktest::LogCounter;

// Counts every entry of /proc/self/fd, including "." and ".." and the descriptor opendir holds
// while reading. That offset is the same on each call, so only the difference between two counts
// means anything. If opendir fails, the count is 0.
int openDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

// stat follows a symbolic link. A missing path or any file type other than a socket gives false.
bool isSocketFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A scratch directory for socket paths, removed with what is left in it.
class SockUnix : public testing::Test {
protected:
    // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl then names the created directory. If
    // creation fails, ASSERT ends SetUp and dir stays empty.
    void SetUp() override {
        char tmpl[] = "/tmp/seqio-unix-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // Only entries directly in the directory are unlinked, skipping "." and "..". rmdir succeeds
    // only if that left the directory empty.
    void TearDown() override {
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                    ::unlink((dir + "/" + e->d_name).c_str());
            ::closedir(d);
        }
        ::rmdir(dir.c_str());
    }
    std::string path(const char* name) const { return dir + "/" + name; }

    std::string dir;
};

// Shows the regions the buffer of a b stream was split into.
class ProbeBuf : public sockunixbuf {
public:
    using sockunixbuf::sockunixbuf;
    // The sizes, in bytes, of the get and put areas that the buffer's constructor set up.
    int getRegion() const { return static_cast<int>(gend() - gbase()); }
    int putRegion() const { return static_cast<int>(pend() - pbeg()); }
};

struct Regions {
    int get, put;
    bool operator==(const Regions&) const = default;
};

// Builds a stream whose buffer is a ProbeBuf, passing omode as the buffer's open mode regardless
// of MODE. For example, iosockunix with omode 3 reports {4096, 4096}: 8192 bytes split between
// both areas.
template <class STREAM, int MODE>
Regions regionsOf(int omode) {
    BUSTREAM<ProbeBuf, STREAM, MODE> s(sockbuf::sock_stream, 0, omode);
    const ProbeBuf* b = static_cast<ProbeBuf*>(s.rdbuf());
    return {b->getRegion(), b->putRegion()};
}

}  // namespace

// sun_path holds 108 bytes, so 107 characters plus the terminating NUL is the longest path that
// fits. size() is sizeof(sockaddr_un), 110, and family 1 is AF_UNIX.
TEST(SockUnixAddr, PathsThatFit) {
    const std::string longest(107, 'p');
    for (const std::string& p : {std::string(), std::string("/tmp/s"), longest}) {
        SCOPED_TRACE(p.size());
        const sockunixaddr a(p.c_str());
        EXPECT_EQ(a.size(), 110);
        EXPECT_EQ(a.family(), 1);
        EXPECT_EQ(std::string(a.sun_path), p);
        // addr(), addr_un() and the object itself all start at the same address, the sun_family
        // field.
        EXPECT_EQ(static_cast<void*>(a.addr()), static_cast<void*>(a));
        EXPECT_EQ(static_cast<void*>(a.addr()), static_cast<void*>(a.addr_un()));
        EXPECT_EQ(static_cast<const void*>(a.addr_un()), static_cast<const void*>(&a.sun_family));
    }
    // A null path gives an empty sun_path rather than an error.
    EXPECT_EQ(sockunixaddr(nullptr).sun_path[0], '\0');
}

TEST(SockUnixAddr, LongerPathIsRefusedWithFileNameTooLong) {
    // A path of 108 or more characters leaves no room for the NUL. The constructor throws, records
    // its own function as the only location, and logs exactly once.
    for (size_t n : {108u, 109u, 4000u}) {
        SCOPED_TRACE(n);
        const std::string p(n, 'p');
        LogCounter log;
        try {
            sockunixaddr a(p.c_str());
            FAIL() << "accepted a path of " << n;
        } catch (const sockerr& e) {
            EXPECT_EQ(e.serrno(), 10063);
            EXPECT_STREQ(e.errstr(), " File name too long ");
            ASSERT_EQ(e.locationCount(), 1u);
            EXPECT_STREQ(e.locationAtIndex(0)->functionName(),
                         "sockunixaddr::sockunixaddr(const char*)");
        }
        EXPECT_EQ(log.count.entries, 1);
    }
}

// The copy sets the family back to 1 even though the source says AF_INET. It copies at most 107
// path bytes, so the copy's path always ends with a NUL.
TEST(SockUnixAddr, CopyHasFamilyOneAndAPathThatEnds) {
    sockunixaddr a("/tmp/x");
    a.sun_family = AF_INET;
    const sockunixaddr b(a);
    EXPECT_EQ(b.family(), 1);
    EXPECT_STREQ(b.sun_path, "/tmp/x");

    std::memset(a.sun_path, 'q', sizeof a.sun_path);  // no NUL left in the source
    const sockunixaddr c(a);
    EXPECT_EQ(std::string(c.sun_path), std::string(107, 'q'));
}

// The socket file made by bind stays after its buffer is destroyed. A second bind to the same path
// fails until the file is unlinked.
TEST_F(SockUnix, BoundPathOutlivesTheBufferUntilRemoved) {
    const std::string p = path("s");
    {
        sockunixbuf b(sockbuf::sock_dgram, 0, 1);
        b.bind(p.c_str());
        EXPECT_TRUE(isSocketFile(p));
    }
    EXPECT_TRUE(isSocketFile(p));
    sockunixbuf again(sockbuf::sock_dgram, 0, 1);
    EXPECT_EQ(errorOf([&] { again.bind(p.c_str()); }), 10048);
    ASSERT_EQ(::unlink(p.c_str()), 0);
    again.bind(p.c_str());
    EXPECT_TRUE(isSocketFile(p));
}

TEST_F(SockUnix, FailuresCarryTheSystemsNumber) {
    // Bound but never listening, so a stream connect to "quiet" finds a socket with no listener.
    sockunixbuf notListening(sockbuf::sock_stream, 0, 3);
    notListening.bind(path("quiet").c_str());
    const std::string tooLong = dir + "/" + std::string(120, 'n');

    struct Case {
        const char* name;
        bool bind;
        std::string path;
        int error;
        const char* site;
    };
    // Each case expects one log entry and names where the error arose. A too-long path is refused
    // in the address constructor, before any system call. An empty path is refused by
    // sockunixbuf's own bind or connect.
    const Case cases[] = {
        {"connect to nothing", false, path("none"), 10002, "sockbuf::connect(sockAddr&)"},
        {"connect to no listener", false, path("quiet"), 10061, "sockbuf::connect(sockAddr&)"},
        {"bind in a missing directory", true, path("no/s"), 10002, "sockbuf::bind(sockAddr&)"},
        {"bind too long a path", true, tooLong, 10063, "sockunixaddr::sockunixaddr(const char*)"},
        {"connect too long a path", false, tooLong, 10063,
         "sockunixaddr::sockunixaddr(const char*)"},
        {"bind the empty path", true, "", 10022, "sockunixbuf::bind(sockAddr&)"},
        {"connect the empty path", false, "", 10022, "sockunixbuf::connect(sockAddr&)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sockunixbuf b(sockbuf::sock_stream, 0, 3);
        LogCounter log;
        try {
            if (c.bind)
                b.bind(c.path.c_str());
            else
                b.connect(c.path.c_str());
            ADD_FAILURE() << "no exception";
        } catch (const sockerr& e) {
            EXPECT_EQ(e.serrno(), c.error);
            ASSERT_EQ(e.locationCount(), 1u);
            EXPECT_STREQ(e.locationAtIndex(0)->functionName(), c.site);
        }
        EXPECT_EQ(log.count.entries, 1);
    }
    // Nothing was created under the refused names.
    EXPECT_FALSE(isSocketFile(tooLong.substr(0, 107)));
}

// The descriptor counts before and after the scope must match. So the listener, both clients and
// both accepted connections must each be closed by the object that holds it.
TEST_F(SockUnix, StreamsHoldTheConnectionsTheyWereGiven) {
    const int before = openDescriptors();
    const std::string p = path("listen");
    {
        sockunixbuf listener(sockbuf::sock_stream, 0, 3);
        listener.bind(p.c_str());
        listener.listen(2);

        biosockunix client(sockbuf::sock_stream, 0, 3);
        client->connect(p.c_str());
        client << "hello " << 42 << std::endl;
        {
            // The stream is built on the accepted connection with mode 3 and owns it, so leaving
            // this scope ends the connection that the client reads from.
            biosockunix server(listener.accept(), 3);
            std::string word;
            int number = 0;
            server >> word >> number;
            EXPECT_EQ(word, "hello");
            EXPECT_EQ(number, 42);
            server << "bye";  // unflushed: the stream's end sends it
        }
        std::string reply;
        client >> reply;
        EXPECT_EQ(reply, "bye");
        client >> reply;
        EXPECT_TRUE(client.eof());  // the server's stream closed its connection

        // The listener stays open and accepts again.
        biosockunix second(sockbuf::sock_stream, 0, 3);
        second->connect(p.c_str());
        // Mode 1: this end only reads what the second client sends.
        bisockunix served(listener.accept(), 1);
        second << "again" << std::endl;
        served >> reply;
        EXPECT_EQ(reply, "again");
        EXPECT_EQ(served->is_open(), 1);
    }
    // Closing the listener does not remove its bound path, as in the bind test above.
    EXPECT_TRUE(isSocketFile(p));
    EXPECT_EQ(openDescriptors(), before);
}

// The regions follow the caller's omode, not the stream type's MODE. An input stream given mode 2
// gets only a put area of 8192 bytes.
TEST(SockUnixStream, BufferFollowsTheCallersOpenMode) {
    EXPECT_EQ((regionsOf<isockunix, 1>(2)), (Regions{0, 8192}));
    EXPECT_EQ((regionsOf<isockunix, 1>(1)), (Regions{8192, 0}));
    EXPECT_EQ((regionsOf<osockunix, 2>(1)), (Regions{8192, 0}));
    EXPECT_EQ((regionsOf<iosockunix, 3>(3)), (Regions{4096, 4096}));
    EXPECT_EQ((regionsOf<iosockunix, 3>(2)), (Regions{0, 8192}));
}

TEST(SockUnixStream, InputStreamWithOutputModeOnlyWrites) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    {
        // sv[0] is handed to the stream with mode 2; the test closes only sv[1] itself.
        bisockunix s(sockbuf::sockdesc(sv[0]), 2);
        ASSERT_EQ(::send(sv[1], "in", 2, 0), 2);
        std::string word;
        s >> word;
        EXPECT_TRUE(s.fail());  // no get region to read into

        const std::string data(8000, 'd');
        // 8000 bytes fit in the 8192-byte put area, so nothing reaches the socket until sync().
        // The non-blocking recv finds no data and returns -1.
        EXPECT_EQ(s->sputn(data.data(), 8000), 8000);
        char got[8192];
        EXPECT_EQ(::recv(sv[1], got, sizeof got, MSG_DONTWAIT), -1);  // all of it held
        EXPECT_EQ(s->sync(), 0);
        size_t total = 0;
        // recv may return fewer bytes than were sent, so reading loops until all 8000 have
        // arrived.
        while (total < data.size()) {
            const ssize_t n = ::recv(sv[1], got, sizeof got, 0);
            ASSERT_GT(n, 0);
            total += static_cast<size_t>(n);
        }
        EXPECT_EQ(total, 8000u);
    }
    ::close(sv[1]);
}

TEST(SockUnixStream, FailedConstructionLeavesNothingOpen) {
    const int before = openDescriptors();
    LogCounter log;
    // Socket type 99 makes construction throw. Exactly one log entry must appear, and the
    // descriptor count must come back unchanged.
    EXPECT_NE(errorOf([] { biosockunix s(static_cast<sockbuf::type>(99), 0, 3); }), 0);
    EXPECT_EQ(log.count.entries, 1);
    EXPECT_EQ(openDescriptors(), before);
}
