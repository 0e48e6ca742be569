// The unit tests' scratch directories (scratch.h): a test process leaves
// none behind, whether its tests pass or fail, and whatever its death tests'
// children made. The helper tests below run only in a test process that the
// last test starts on a directory of its own, which must be empty after it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "scratch.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* helperVariable = "SEQIO_SCRATCH_HELPER";

bool inHelper() { return std::getenv(helperVariable) != nullptr; }

// A directory with a file and a directory in it, as tests leave them.
void fill(const fs::path& dir) {
    std::ofstream(dir / "file") << "data";
    fs::create_directory(dir / "sub");
    std::ofstream(dir / "sub" / "file") << "data";
}

// The directories the helper tests made, for the last of them to look at.
std::vector<fs::path> made;

TEST(ScratchHelper, ScopedAndPerTestDirectories) {
    if (!inHelper()) GTEST_SKIP() << "run by Scratch.NothingIsLeftBehind";
    fs::path scoped;
    {
        const ScratchDir dir("scoped");
        scoped = dir.path();
        ASSERT_TRUE(fs::is_directory(scoped));
        fill(scoped);
    }
    EXPECT_FALSE(fs::exists(scoped)) << "a ScratchDir goes with its scope";
    const fs::path perTest = scratchDirForThisTest("per-test");
    fill(perTest);
    made.push_back(perTest);
    // A death test's child ends without unwinding: what it made stays for
    // its parent to remove.
    EXPECT_EXIT(
        {
            fill(scratchDirForThisTest("death-child"));
            const ScratchDir dir("death-child-scoped");
            fill(dir.path());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ScratchHelper, AFailingTest) {
    if (!inHelper()) GTEST_SKIP() << "run by Scratch.NothingIsLeftBehind";
    const fs::path dir = scratchDirForThisTest("failing");
    fill(dir);
    made.push_back(dir);
    ADD_FAILURE() << "on purpose: a failing test's directory goes too";
}

TEST(ScratchHelper, TheEarlierTestsDirectoriesAreGone) {
    if (!inHelper()) GTEST_SKIP() << "run by Scratch.NothingIsLeftBehind";
    ASSERT_EQ(made.size(), 2u);
    for (const fs::path& p : made) EXPECT_FALSE(fs::exists(p)) << p << " outlived its test";
}

// A directory of the test's own, made and removed without scratch.h.
class OwnDir {
public:
    OwnDir() {
        std::string name = testing::TempDir() + "seqio-scratch-test-XXXXXX";
        if (::mkdtemp(name.data())) path_ = name;
    }
    ~OwnDir() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    OwnDir(const OwnDir&) = delete;
    OwnDir& operator=(const OwnDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The helper tests in a process of their own, their scratch root below
// `run`; their output goes to `log`. Returns the wait status.
int runHelper(const fs::path& run, const fs::path& log) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string var = *e;
        if (var.rfind("SEQIO_SCRATCH_ROOT=", 0) != 0 && var.rfind("SEQIO_RUN_DIR=", 0) != 0)
            env.push_back(var);
    }
    env.push_back("SEQIO_RUN_DIR=" + run.string());
    env.push_back(std::string(helperVariable) + "=1");
    std::vector<char*> envp;
    for (std::string& var : env) envp.push_back(var.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=ScratchHelper.*";
    char* argv[] = {self.data(), filter.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = -1;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(Scratch, NothingIsLeftBehind) {
    if (inHelper()) GTEST_SKIP() << "the helper's own process";
    const OwnDir own;
    ASSERT_FALSE(own.path().empty());
    const fs::path run = own.path() / "run", log = own.path() / "log";
    fs::create_directory(run);
    const int status = runHelper(run, log);
    std::ifstream in(log);
    const std::string output{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Only the test that fails on purpose fails.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << output;
    EXPECT_NE(output.find("[  PASSED  ] 2 tests."), std::string::npos) << output;
    EXPECT_NE(
        output.find("[  FAILED  ] 1 test, listed below:\n[  FAILED  ] ScratchHelper.AFailingTest"),
        std::string::npos)
        << output;
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(run)) left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << "left behind: " << testing::PrintToString(left);
}

}  // namespace
