#pragma once
// Every test gets a fresh temporary folder and a cleaned environment, so no test reads or writes
// the real user's home or Claude Code settings.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zarn::testing {

namespace fs = std::filesystem;

// Removes MIVO_HOME, LOCALAPPDATA, USERPROFILE, HOME, XDG_DATA_HOME, CLAUDE_CONFIG_DIR,
// CLAUDE_ENV_FILE, CLAUDE_CODE_TEAM_NAME and every ZARN_* and MIVO_* variable but the stage's
// log of wine's restarts (ZARN_WINE_RUN_LOG).
void clean_environment();

// A fresh folder under the system's temporary folder, removed by the destructor.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Cleaned environment, MIVO_HOME = <tmp>/home (not created), and HOME = <tmp>/user.
// At the end of every test (after the test's own tear-down and its members are gone), a process
// still running whose command line, environment or working folder names <tmp> (the home, the
// project, the stand-in client's folder) is ended and fails the test, named by its command line:
// every test ends what it starts. One the test asked to stop gets a moment to finish first.
class HomeTest : public ::testing::Test {
  protected:
    ~HomeTest() override;
    void SetUp() override;
    fs::path home() const { return tmp_.path() / "home"; }
    const fs::path& tmp() const { return tmp_.path(); }

  private:
    TempDir tmp_;
    // The working folder and the environment the test started with, given back after it: a test
    // that moves into a project folder leaves it before its temporary folder goes (Windows
    // removes no folder a process stands in), and tests that run after it in one program (the
    // unit-test shards under wine and with the sanitizers) start as they would alone.
    struct KeptProcessState {
        KeptProcessState();
        ~KeptProcessState();
        fs::path cwd;
        std::vector<std::pair<std::string, std::string>> env;
    } kept_;
};

// Lets the threads of a race go at one instant: each waits until all have arrived. Not
// std::latch: with the Windows toolchain's library its wait can miss the last arrival, and the
// threads then wait for good.
class StartGate {
  public:
    explicit StartGate(int parties) : waiting_(parties) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mu_);
        if (--waiting_ <= 0) {
            cv_.notify_all();
            return;
        }
        cv_.wait(lock, [this] { return waiting_ <= 0; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int waiting_;
};

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& contents);

// The built zarn executable and the folder of the test's stand-in programs.
fs::path zarn_exe();
fs::path fake_exe(const std::string& name);

// The version a newer build of the tool reports in the tests, and a real build of the tool that
// reports it (the same code as zarn_exe(), only its version differs).
inline constexpr const char* NEXT_VERSION = ZARN_NEXT_VERSION;
fs::path next_build_exe();

// A stand-in build at `exe` (its folder exists) that answers --version as the tool of `version`
// would and does nothing else: anyone may run it, only its owner may change it.
void make_stand_in_build(const fs::path& exe, const std::string& version);

}  // namespace zarn::testing
