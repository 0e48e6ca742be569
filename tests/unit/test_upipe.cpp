// Unnamed pipes, child starts and the pipe streams: which ends a child
// inherits, the ".COM"/".EXE" naming rule and the search, the argument
// vector, data both ways with the end seen on each side, starts that leave
// the parent's standard handles to its other threads, and failed starts that
// leave no end open and the standard handles as they were.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "handtest.h"
#include "iexception.h"
#include "upipe.h"

using namespace handtest;

namespace {

// Started as a child program (see Reporter), this test program writes its
// argument vector and the targets of its open descriptors to the file named
// in SEQIO_TEST_CHILD_REPORT, and ends before any test runs.
const bool reportingChild = [] {
    const char* out = std::getenv("SEQIO_TEST_CHILD_REPORT");
    if (!out) return false;
    std::string report = "argv";
    const int cmd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    char b[4096];
    const ssize_t n = cmd < 0 ? 0 : ::read(cmd, b, sizeof b);
    if (cmd >= 0) ::close(cmd);
    for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(b + i)) + 1)
        report += std::string("|") + (b + i);
    report += "\n";
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char target[PATH_MAX] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
            if (len > 0) report += std::string(e->d_name) + " " + target + "\n";
        }
        ::closedir(d);
    }
    const int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const ssize_t ignored = ::write(fd, report.data(), report.size());
        (void)ignored;
        ::close(fd);
    }
    std::_Exit(0);
}();

static_assert(!std::is_default_constructible_v<UPipePair>);
static_assert(!std::is_copy_constructible_v<UPipePair>);
static_assert(!std::is_copy_constructible_v<PPvec>);
static_assert(!std::is_copy_constructible_v<ufromchildstream>);
static_assert(std::is_base_of_v<std::istream, ufromchildstream>);
static_assert(std::is_base_of_v<std::ostream, utochildstream>);
static_assert(std::is_base_of_v<std::iostream, uitochildstream>);
static_assert(std::is_same_v<decltype(std::declval<uitochildstream&>().rdbuf()), rwHandBuf*>);
static_assert(UPipePair::mbz == 0xFFFF0F7F);

template <class E, class F>
void expectThrow(F f, const char* text, unsigned long id) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected \"" << text << "\"";
    } catch (const E& e) {
        EXPECT_STREQ(e.text(), text);
        EXPECT_EQ(e.errorId(), id);
        EXPECT_FALSE(e.isRecoverable());
    }
}

std::string pipeName(int fd) {
    char target[PATH_MAX] = {};
    const ssize_t n =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return n > 0 ? target : "";
}

// This test program under a name a command can start, reporting what it got.
struct Reporter {
    TempDir dir;
    std::string command;  // the program's name, as a command word
    std::string report() const { return readFile(dir.file("report")); }
    explicit Reporter(const std::string& name = "report") {
        char self[PATH_MAX] = {};
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0 || ::symlink(self, dir.file(name + ".COM").c_str()) != 0) std::abort();
        command = dir.file(name);
    }
    // How many descriptors of the child refer to `target`.
    int references(const std::string& target) const {
        int n = 0;
        std::istringstream lines(report());
        std::string line;
        while (std::getline(lines, line)) {
            const auto space = line.find(' ');
            if (line.compare(0, 4, "argv") != 0 && space != std::string::npos &&
                line.substr(space + 1) == target)
                ++n;
        }
        return n;
    }
    // What the child's descriptor `fd` refers to.
    std::string target(int fd) const {
        std::istringstream lines(report());
        std::string line;
        const std::string prefix = std::to_string(fd) + " ";
        while (std::getline(lines, line))
            if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
        return "";
    }
};

// ---- UPipePair ----

TEST(UPipePair, EndsAreOpenNotInheritedAndClosedUnlessHandedOver) {
    const struct {
        bool dcRead, dcWrite;
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dcRead) + std::to_string(c.dcWrite));
        const int open = openDescriptors();
        int r, w;
        {
            UPipePair pair(512);
            r = static_cast<int>(pair.readHand());
            w = static_cast<int>(pair.writeHand());
            EXPECT_TRUE(isOpen(r) && isCloexec(r));
            EXPECT_TRUE(isOpen(w) && isCloexec(w));
            ASSERT_EQ(::write(w, "p", 1), 1);
            char c1 = 0;
            ASSERT_EQ(::read(r, &c1, 1), 1);
            if (c.dcRead) pair.dontCloseRead();
            if (c.dcWrite) pair.dontCloseWrite();
        }
        EXPECT_EQ(isOpen(r), c.dcRead);
        EXPECT_EQ(isOpen(w), c.dcWrite);
        if (c.dcRead) ::close(r);
        if (c.dcWrite) ::close(w);
        EXPECT_EQ(openDescriptors(), open);
    }
}

TEST(UPipePair, PipeBufferTakesTheSizeTheKernelAllows) {
    const int page = static_cast<int>(::sysconf(_SC_PAGESIZE));
    UPipePair small(512);
    EXPECT_EQ(::fcntl(static_cast<int>(small.writeHand()), F_GETPIPE_SZ), page);
    UPipePair large(200000);
    EXPECT_GE(::fcntl(static_cast<int>(large.writeHand()), F_GETPIPE_SZ), 200000);
}

// With standard input closed, a pipe end must not take its number: a
// redirection of standard input would save and restore it as the handle's
// own file.
TEST(UPipePair, EndsNeverTakeAStandardHandleNumber) {
    const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(saved, 0);
    ::close(0);
    {
        UPipePair pair(512);
        EXPECT_GT(pair.readHand(), 2u);
        EXPECT_GT(pair.writeHand(), 2u);
        EXPECT_FALSE(isOpen(0));
    }
    ASSERT_EQ(::dup2(saved, 0), 0);
    ::close(saved);
}

TEST(UPipePair, InheritAndNoinheritChangeOnlyTheInheritanceFlag) {
    UPipePair pair(512);
    const int w = static_cast<int>(pair.writeHand());
    const int statusFlags = ::fcntl(w, F_GETFL);
    UPipePair::inherit(pair.writeHand());
    EXPECT_FALSE(isCloexec(w));
    UPipePair::noinherit(pair.writeHand());
    EXPECT_TRUE(isCloexec(w));
    EXPECT_EQ(::fcntl(w, F_GETFL), statusFlags);
    expectThrow<IAccessError>([] { UPipePair::noinherit(100000); }, "Can not get FHState", EBADF);
    expectThrow<IAccessError>([] { UPipePair::inherit(100000); }, "Can not get FHState", EBADF);
}

TEST(UPipePair, ChildStartedWithoutRedirectionInheritsNeitherEnd) {
    Reporter child;
    WithEnv report("SEQIO_TEST_CHILD_REPORT", child.dir.file("report"));
    UPipePair pair(512);
    const std::string p = pipeName(static_cast<int>(pair.readHand()));
    ASSERT_EQ(waitChild(spid(IString(child.command.c_str())).processId()), 0);
    EXPECT_NE(child.report().find("argv|"), std::string::npos);
    EXPECT_EQ(child.references(p), 0);
}

// ---- argument vectors and child starts ----

TEST(PPvec, WordsAreSeparatedByRunsOfWhiteSpace) {
    const struct {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"sort", {"sort"}},  // one word
        {"  prog \t one\n\ntwo \v\f\rthree  ", {"prog", "one", "two", "three"}},
        {"", {}},
        {" \t ", {}},
        {nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        PPvec v{IString(c.text)};
        char** list = v;
        size_t i = 0;
        for (; list[i]; ++i) {
            ASSERT_LT(i, c.words.size());
            EXPECT_EQ(c.words[i], list[i]);
        }
        EXPECT_EQ(i, c.words.size());
    }
}

// Each file is a script that logs its own name; the command is started in
// the directory, with nothing to find along PATH.
TEST(Spid, DotComThenDotExeUnlessTheNameHasAnExtension) {
    struct File {
        const char* name;
        mode_t mode;  // 0: a directory
    };
    const struct {
        const char* command;
        std::vector<File> files;
        const char* ran;      // the file started, or null
        unsigned long error;  // the failure's id when none was
    } cases[] = {
        {"sort", {{"sort.COM", 0755}, {"sort.EXE", 0755}}, "sort.COM", 0},
        {"sort", {{"sort.EXE", 0755}}, "sort.EXE", 0},
        {"sort", {}, nullptr, ENOENT},
        {"sort", {{"sort.COM", 0644}, {"sort.EXE", 0755}}, nullptr, EACCES},
        {"sort", {{"sort.COM", 0}, {"sort.EXE", 0755}}, "sort.EXE", 0},
        {"prog.exe", {{"prog.exe", 0755}, {"prog.exe.COM", 0755}}, "prog.exe", 0},
        {"a.cmd", {{"a.cmd", 0755}}, "a.cmd", 0},
        {"ab.cd", {{"ab.cd", 0755}, {"ab.cd.COM", 0755}}, "ab.cd.COM", 0},
        {"x.y", {{"x.y", 0755}, {"x.y.EXE", 0755}}, "x.y.EXE", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + std::string(" -> ") + (c.ran ? c.ran : "failure"));
        TempDir dir;
        for (const File& f : c.files) {
            if (f.mode == 0)
                ::mkdir(dir.file(f.name).c_str(), 0755);
            else
                dir.script(f.name, std::string("echo ") + f.name + " >> '" + dir.file("log") + "'",
                           f.mode);
        }
        InDirectory here(dir.path());
        WithEnv path("PATH", "/nonexistent");
        if (c.ran) {
            const IProcessId id = spid(IString(c.command));
            ASSERT_EQ(waitChild(id.processId()), 0);
            EXPECT_EQ(readFile(dir.file("log")), c.ran + std::string("\n"));
        } else {
            expectThrow<IAccessError>([&] { spid(IString(c.command)); }, "Can not spawn.", c.error);
            EXPECT_EQ(readFile(dir.file("log")), "");
        }
    }
}

TEST(Spid, LooksInTheCurrentDirectoryThenAlongPath) {
    TempDir here, onPath;
    here.script("tool.COM", "echo here >> '" + here.file("log") + "'");
    onPath.script("tool.COM", "echo path >> '" + here.file("log") + "'");
    onPath.script("other.COM", "echo other >> '" + here.file("log") + "'");
    InDirectory cwd(here.path());
    WithEnv path("PATH", "/nonexistent::" + onPath.path());
    ASSERT_EQ(waitChild(spid(IString("tool")).processId()), 0);
    ASSERT_EQ(waitChild(spid(IString("other")).processId()), 0);
    EXPECT_EQ(readFile(here.file("log")), "here\nother\n");
}

TEST(Spid, TheChildGetsEveryWordInOrder) {
    Reporter child("echoargs");
    WithEnv report("SEQIO_TEST_CHILD_REPORT", child.dir.file("report"));
    InDirectory cwd(child.dir.path());
    ASSERT_EQ(waitChild(spid(IString("  echoargs  one\ttwo   three ")).processId()), 0);
    const std::string r = child.report();
    EXPECT_EQ(r.substr(0, r.find('\n')), "argv|echoargs|one|two|three");
}

// An empty command names no program, even with a file called ".COM" at hand.
TEST(Spid, AnEmptyCommandStartsNothing) {
    TempDir dir;
    dir.script(".COM", "echo started >> '" + dir.file("log") + "'");
    InDirectory cwd(dir.path());
    for (const char* command : {"", "  \t ", static_cast<const char*>(nullptr)}) {
        expectThrow<IAccessError>([&] { spid(IString(command)); }, "Can not spawn.", ENOENT);
    }
    EXPECT_EQ(readFile(dir.file("log")), "");
}

// Gives up root's privilege of searching and reading any directory, so that
// permissions hold for this process as for any other user's.
void dropSearchPrivilege() {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    if (::syscall(SYS_capget, &head, caps) != 0) return;
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        caps[cap / 32].effective &= ~(1u << cap % 32);
    ::syscall(SYS_capset, &head, caps);
}

// A PATH entry that cannot be searched (a link loop, no permission, a file,
// a name too long) holds no program: the search goes on along PATH, so the
// ".EXE" fallback still runs, and a name that no directory holds is "no such
// file". Run in a process of its own that can give up its privileges (tests
// run as root).
TEST(SpidDeathTest, PathEntriesThatCannotBeSearchedHoldNoProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* what;
        int error;  // what looking into the entry fails with
    } cases[] = {
        {"loop", ELOOP}, {"locked", EACCES}, {"file", ENOTDIR}, {"too long", ENAMETOOLONG}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir, here;
        ::mkdir(dir.file("bin").c_str(), 0755);
        dir.script("bin/s.EXE", "exit 7");
        std::string bad = dir.file(c.what);
        if (c.error == ELOOP)
            ::symlink(bad.c_str(), bad.c_str());
        else if (c.error == EACCES)
            ::mkdir(bad.c_str(), 0);
        else if (c.error == ENOTDIR)
            writeFile(bad, "not a directory");
        else
            bad = dir.file(std::string(NAME_MAX + 1, 'n'));  // a name no directory can hold
        const auto tryBoth = [&] {
            dropSearchPrivilege();
            struct stat st;
            const int looked = ::stat((bad + "/s.COM").c_str(), &st) == 0 ? 0 : errno;
            std::fprintf(stderr, "looking in fails with %d\n", looked);
            InDirectory cwd(here.path());
            for (const std::string& path : {bad + ":" + dir.file("bin"), bad}) {
                WithEnv env("PATH", path);
                try {
                    const int status = waitChild(spid(IString("s")).processId());
                    std::fprintf(stderr, "s ran, status %d\n", status);
                } catch (const IAccessError& e) {
                    std::fprintf(stderr, "%s %lu\n", e.text(), e.errorId());
                }
            }
            std::_Exit(0);
        };
        EXPECT_EXIT(tryBoth(), ::testing::ExitedWithCode(0),
                    "looking in fails with " + std::to_string(c.error) +
                        "\ns ran, status 7\nCan not spawn\\. " + std::to_string(ENOENT));
        ::chmod(bad.c_str(), 0755);
    }
}

// The stand-in's duplications happen in the child only: the parent's
// handles stay as they are, and a handle duplicated onto its own number is
// inherited all the same.
TEST(Spawn, DuplicationsAreMadeInTheChildOnly) {
    Reporter child;
    WithEnv report("SEQIO_TEST_CHILD_REPORT", child.dir.file("report"));
    Pipe p;
    const int own = ::fcntl(p.r, F_DUPFD_CLOEXEC, 40);
    ASSERT_GE(own, 40);
    const std::string std1 = handleState(1);
    char name[] = "report";
    char* const argv[] = {name, nullptr};
    const SpawnDup dups[] = {{p.w, 1}, {own, own}};
    const int pid = spawnvp(P_NOWAIT, (child.command + ".COM").c_str(), argv, dups, 2);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitChild(pid), 0);
    EXPECT_EQ(child.target(1), pipeName(p.w));
    EXPECT_EQ(child.target(own), pipeName(own));
    EXPECT_EQ(child.references(pipeName(p.w)), 2);  // the same pipe: 1 and `own`
    EXPECT_EQ(handleState(1), std1);
    EXPECT_TRUE(isCloexec(own));
    ::close(own);
}

// ---- pipe streams ----

std::string bigData(size_t n) {
    std::string d(n, '\0');
    unsigned v = 12345;
    for (char& c : d) c = static_cast<char>((v = v * 1103515245u + 12345u) >> 16);
    return d;
}

TEST(PipeStream, FromChildDeliversTheChildsOutputThenTheEnd) {
    for (const size_t size : {size_t(1) << 20 | 123, size_t(0)}) {
        SCOPED_TRACE(size);
        TempDir dir;
        const std::string data = bigData(size);
        writeFile(dir.file("data"), data);
        dir.script("gen.COM", "exec cat \"$1\"");
        const std::string std0 = handleState(0), std1 = handleState(1);
        const int open = openDescriptors();
        pid_t pid;
        std::string got;
        {
            ufromchildstream from((dir.file("gen") + " " + dir.file("data")).c_str(), 512);
            EXPECT_EQ(openDescriptors(), open + 1);  // the parent's end only
            EXPECT_EQ(handleState(0), std0);
            EXPECT_EQ(handleState(1), std1);
            pid = static_cast<IProcessId>(from).processId();
            char block[4096];
            while (from.good()) {
                from.read(block, sizeof block);
                got.append(block, static_cast<size_t>(from.gcount()));
            }
            EXPECT_TRUE(from.eof());
        }
        EXPECT_EQ(waitChild(pid), 0);
        EXPECT_TRUE(got == data) << got.size() << " bytes of " << data.size();
        EXPECT_EQ(openDescriptors(), open);
    }
}

TEST(PipeStream, ToChildDeliversEverythingAndTheChildSeesTheEnd) {
    TempDir dir;
    const std::string data = bigData((size_t(1) << 20) + 4095);
    dir.script("sink.COM", "exec cat > \"$1\"");
    const std::string std0 = handleState(0), std1 = handleState(1);
    const int open = openDescriptors();
    pid_t pid;
    {
        utochildstream to((dir.file("sink") + " " + dir.file("out")).c_str(), 512);
        EXPECT_EQ(openDescriptors(), open + 1);
        EXPECT_EQ(handleState(0), std0);
        pid = static_cast<IProcessId>(to).processId();
        for (size_t at = 0; at < data.size(); at += 4096)
            to.write(data.data() + at,
                     static_cast<std::streamsize>(std::min<size_t>(4096, data.size() - at)));
        EXPECT_TRUE(to.good());
    }
    // cat ends only when it sees the end of its input.
    EXPECT_EQ(waitChild(pid), 0);
    EXPECT_TRUE(readFile(dir.file("out")) == data);
    EXPECT_EQ(handleState(0), std0);
    EXPECT_EQ(handleState(1), std1);
    EXPECT_EQ(openDescriptors(), open);
}

TEST(PipeStream, BothWaysWithOneChild) {
    TempDir dir;
    dir.script("echo.COM", "exec cat");
    const std::string std0 = handleState(0), std1 = handleState(1);
    const int open = openDescriptors();
    pid_t pid;
    {
        uitochildstream both(dir.file("echo").c_str(), 512);
        EXPECT_EQ(openDescriptors(), open + 2);
        pid = static_cast<IProcessId>(both).processId();
        char line[64];
        for (const char* text : {"first line", "second"}) {
            both << text << std::endl;
            both.getline(line, sizeof line);
            EXPECT_STREQ(line, text);
        }
    }
    EXPECT_EQ(waitChild(pid), 0);
    EXPECT_EQ(handleState(0), std0);
    EXPECT_EQ(handleState(1), std1);
    EXPECT_EQ(openDescriptors(), open);
}

// The child holds its end of each pipe on its standard handle and nowhere
// else; the parent holds none of the child's ends.
TEST(PipeStream, ChildHoldsItsEndsOnlyOnItsStandardHandles) {
    Reporter child;
    WithEnv report("SEQIO_TEST_CHILD_REPORT", child.dir.file("report"));
    {
        uitochildstream both(child.command.c_str(), 512);
        ASSERT_EQ(waitChild(static_cast<IProcessId>(both).processId()), 0);
        char c;
        EXPECT_FALSE(both.read(&c, 1));  // the child's output has ended
    }
    const std::string in = child.target(0), out = child.target(1);
    EXPECT_EQ(in.compare(0, 5, "pipe:"), 0);
    EXPECT_EQ(out.compare(0, 5, "pipe:"), 0);
    EXPECT_NE(in, out);
    EXPECT_EQ(child.references(in), 1);
    EXPECT_EQ(child.references(out), 1);
}

// The size constructors start nothing: the child's ends stay open, owned by
// the stream, and the data passes through them.
TEST(PipeStream, SizeConstructorsKeepTheChildsEndsForTheCaller) {
    const int open = openDescriptors();
    {
        ufromchildstream from(512);
        EXPECT_EQ(static_cast<IProcessId>(from).processId(), 0);
        ASSERT_EQ(::write(static_cast<int>(from.other_output_handle()), "up\n", 3), 3);
        char line[8];
        from.getline(line, sizeof line);
        EXPECT_STREQ(line, "up");
    }
    {
        utochildstream to(512);
        to << "down" << std::flush;
        char b[8] = {};
        ASSERT_EQ(::read(static_cast<int>(to.other_input_handle()), b, sizeof b), 4);
        EXPECT_STREQ(b, "down");
    }
    {
        uitochildstream both(512);
        EXPECT_EQ(openDescriptors(), open + 4);
        EXPECT_TRUE(isOpen(static_cast<int>(both.other_input_handle())));
        EXPECT_TRUE(isOpen(static_cast<int>(both.other_output_handle())));
    }
    EXPECT_EQ(openDescriptors(), open);
}

TEST(PipeStream, FailedStartLeavesNoEndOpenAndTheStandardHandlesAsTheyWere) {
    const std::function<void(const char*)> builds[] = {
        [](const char* c) { ufromchildstream s(c, 512); },
        [](const char* c) { utochildstream s(c, 512); },
        [](const char* c) { uitochildstream s(c, 512); },
    };
    TempDir empty;
    InDirectory cwd(empty.path());
    WithEnv path("PATH", "/nonexistent");
    for (const char* command : {"nosuchprogram with args", "", static_cast<const char*>(nullptr)}) {
        for (const auto& build : builds) {
            SCOPED_TRACE(command ? command : "(null)");
            const std::string std0 = handleState(0), std1 = handleState(1);
            const int open = openDescriptors();
            expectThrow<IAccessError>([&] { build(command); }, "Can not spawn.", ENOENT);
            EXPECT_EQ(handleState(0), std0);
            EXPECT_EQ(handleState(1), std1);
            EXPECT_EQ(openDescriptors(), open);
        }
    }
}

// A standard handle the parent does not have cannot be given to a child as
// its own: the start is refused before anything runs, as when the handle
// had to be saved first.
TEST(PipeStream, AStandardHandleThatIsNotOpenRefusesTheStart) {
    TempDir dir;
    dir.script("run.COM", "echo started >> '" + dir.file("log") + "'");
    const std::string command = dir.file("run");
    const struct {
        int closed;
        std::function<void()> build;
    } cases[] = {
        {1, [&] { ufromchildstream s(command.c_str(), 512); }},
        {0, [&] { utochildstream s(command.c_str(), 512); }},
        {1, [&] { uitochildstream s(command.c_str(), 512); }},
        {0, [&] { uitochildstream s(command.c_str(), 512); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.closed);
        const int saved = ::fcntl(c.closed, F_DUPFD_CLOEXEC, 0);
        ASSERT_GE(saved, 0);
        const bool cloexec = isCloexec(c.closed);
        ::close(c.closed);
        const int open = openDescriptors();
        unsigned long error = 0;
        try {
            c.build();
        } catch (const IAccessError& e) {
            error = e.errorId();
            if (std::strcmp(e.text(), "Can not dup") != 0) error = 0;
        }
        const bool stillClosed = !isOpen(c.closed);
        const int after = openDescriptors();
        ::dup2(saved, c.closed);
        setCloexec(c.closed, cloexec);
        ::close(saved);
        EXPECT_EQ(error, static_cast<unsigned long>(EBADF));
        EXPECT_TRUE(stillClosed);
        EXPECT_EQ(after, open);
    }
    EXPECT_EQ(readFile(dir.file("log")), "");
}

// Standard output goes to a scratch file for a scope, with a thread that
// writes to it all the while; the process's own standard output comes back
// at the end of the scope, whatever happened.
class BusyStandardOutput {
public:
    static constexpr char record[] = "standard output of the parent\n";

    explicit BusyStandardOutput(const std::string& file) : saved_(::fcntl(1, F_DUPFD_CLOEXEC, 0)) {
        std::fflush(stdout);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (saved_ < 0 || fd < 0 || ::dup2(fd, 1) != 1) std::abort();
        ::close(fd);
        writer_ = std::thread([this] {
            while (!stop_.load()) {
                const ssize_t n = ::write(1, record, sizeof record - 1);
                if (n > 0) written_.fetch_add(static_cast<size_t>(n));
            }
        });
        while (written_.load() == 0) std::this_thread::yield();
    }
    // The count of bytes the thread wrote.
    size_t stop() {
        if (writer_.joinable()) {
            stop_.store(true);
            writer_.join();
            ::dup2(saved_, 1);
            ::close(saved_);
        }
        return written_.load();
    }
    ~BusyStandardOutput() { stop(); }
    BusyStandardOutput(const BusyStandardOutput&) = delete;
    BusyStandardOutput& operator=(const BusyStandardOutput&) = delete;

private:
    int saved_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> written_{0};
    std::thread writer_;
};

std::string readToEnd(std::istream& in) {
    std::string got;
    char block[4096];
    while (in.good()) {
        in.read(block, sizeof block);
        got.append(block, static_cast<size_t>(in.gcount()));
    }
    return got;
}

// Starting a child must not lend the parent's standard output to the pipe:
// another thread that writes to standard output while pipe streams of every
// kind start has all its bytes there, and no child gets any of them.
TEST(PipeStream, StartsLeaveStandardOutputToOtherThreads) {
    TempDir dir;
    dir.script("say.COM", "echo from the child");
    dir.script("keep.COM", "exec cat > \"$1\"");
    dir.script("answer.COM", "read line; echo \"got $line\"");
    constexpr int rounds = 20;
    std::vector<std::string> fromChild, toChild, bothWays;
    size_t written = 0;
    {
        BusyStandardOutput busy(dir.file("stdout"));
        for (int i = 0; i < rounds; ++i) {
            {
                ufromchildstream from(dir.file("say").c_str(), 512);
                fromChild.push_back(readToEnd(from));
                waitChild(static_cast<IProcessId>(from).processId());
            }
            const std::string kept = dir.file("kept" + std::to_string(i));
            pid_t pid;
            {
                utochildstream to((dir.file("keep") + " " + kept).c_str(), 512);
                to << "to the child\n";
                pid = static_cast<IProcessId>(to).processId();
            }
            waitChild(pid);
            toChild.push_back(readFile(kept));
            {
                uitochildstream both(dir.file("answer").c_str(), 512);
                both << "both" << std::endl;
                bothWays.push_back(readToEnd(both));
                waitChild(static_cast<IProcessId>(both).processId());
            }
        }
        written = busy.stop();
    }
    // Starts whose child got other bytes than its own, and how many.
    int spoilt = 0;
    size_t foreign = 0;
    for (int i = 0; i < rounds; ++i) {
        const std::pair<const std::string&, std::string> outputs[] = {
            {fromChild[i], "from the child\n"},
            {toChild[i], "to the child\n"},
            {bothWays[i], "got both\n"}};
        for (const auto& [got, own] : outputs)
            if (got != own) {
                ++spoilt;
                foreign += got.size();
            }
    }
    EXPECT_EQ(spoilt, 0) << "children got " << foreign << " bytes in all";
    const std::string out = readFile(dir.file("stdout"));
    const size_t len = sizeof BusyStandardOutput::record - 1;
    EXPECT_EQ(out.size(), written);
    bool whole = out.size() % len == 0;
    for (size_t at = 0; whole && at < out.size(); at += len)
        whole = out.compare(at, len, BusyStandardOutput::record) == 0;
    EXPECT_TRUE(whole) << "the thread's records were cut or mixed with other bytes";
}

// A child that ends without reading: the next write fails with the system's
// code instead of raising SIGPIPE. The output it left pending is tried again
// when the stream is destroyed, and a stream's destructor cannot let that
// failure out: the program ends with the text and status 1.
TEST(PipeStreamDeathTest, WriteToAChildThatHasEnded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    dir.script("quit.COM", "exit 0");
    const std::string command = dir.file("quit");
    EXPECT_EXIT(
        {
            {
                utochildstream to(command.c_str(), 512);
                waitChild(static_cast<IProcessId>(to).processId());
                try {
                    to << 'x' << std::flush;
                } catch (const IAccessError& e) {
                    std::fprintf(stderr, "caught %s %lu\n", e.text(), e.errorId());
                }
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "caught Can not write\\. " + std::to_string(EPIPE));
}

}  // namespace
