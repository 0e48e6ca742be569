// Scratch directories for the unit tests, removed with everything in them
// also when a test fails: a ScratchDir when it goes out of scope, one from
// scratchDirForThisTest when the running test ends.
//
// All scratch directories of one test process lie under one root that the
// process removes when it exits. A death test's child runs the test again
// and ends without unwinding, so it finds the root in the environment and
// leaves what it made there to its parent.
#ifndef SEQIO_TESTS_SCRATCH_H
#define SEQIO_TESTS_SCRATCH_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace scratch_detail {

inline constexpr const char* rootVariable = "SEQIO_SCRATCH_ROOT";

// A new directory whose name begins with `prefix`.
inline std::filesystem::path made(std::string prefix) {
    prefix += "XXXXXX";
    if (!::mkdtemp(prefix.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + prefix);
    return prefix;
}

inline void removeAll(const std::filesystem::path& p) {
    std::error_code ignored;
    std::filesystem::remove_all(p, ignored);
}

// Below the run directory of the end-to-end tests when they run a unit test,
// else below the system's temporary directory.
class Root {
public:
    Root() {
        if (const char* inherited = std::getenv(rootVariable)) {
            path_ = inherited;
            return;
        }
        const char* run = std::getenv("SEQIO_RUN_DIR");
        path_ = made((run ? std::string(run) + "/" : testing::TempDir()) + "seqio-unit-");
        owner_ = ::getpid();
        ::setenv(rootVariable, path_.c_str(), 1);
    }
    // A forked child that exits normally must not take its parent's root.
    ~Root() {
        if (owner_ == ::getpid()) removeAll(path_);
    }
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;

    // A new directory in the root whose name begins with `name`.
    std::filesystem::path dir(const std::string& name) const {
        return made((path_ / name).string() + "-");
    }

private:
    std::filesystem::path path_;
    pid_t owner_ = 0;
};

inline const Root& root() {
    static const Root r;
    return r;
}

// Removes the directories handed out during a test when the test ends.
class Sweeper : public testing::EmptyTestEventListener {
public:
    void add(std::filesystem::path p) { made_.push_back(std::move(p)); }
    void OnTestEnd(const testing::TestInfo&) override {
        for (const auto& p : made_) removeAll(p);
        made_.clear();
    }

private:
    std::vector<std::filesystem::path> made_;
};

}  // namespace scratch_detail

class ScratchDir {
public:
    explicit ScratchDir(const std::string& name = "scratch")
        : path_(scratch_detail::root().dir(name)) {}
    ~ScratchDir() { scratch_detail::removeAll(path_); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::filesystem::path scratchDirForThisTest(const std::string& name) {
    // The test framework owns its listeners.
    static scratch_detail::Sweeper* const sweeper = [] {
        auto* s = new scratch_detail::Sweeper;
        testing::UnitTest::GetInstance()->listeners().Append(s);
        return s;
    }();
    std::filesystem::path p = scratch_detail::root().dir(name);
    sweeper->add(p);
    return p;
}

#endif
