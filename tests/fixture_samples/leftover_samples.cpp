// Tests of the shared fixture's end-of-test check, some of which are meant to fail: this program
// is not part of the suite, and a test of the suite runs each of them alone and reads its verdict.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/process.h"
#include "support/e2e.h"
#include "support/test_env.h"
#include "support/wine_start.h"

namespace zarn {
namespace leftover_samples {

namespace fs = std::filesystem;

// "started PID TIME": the process and its start-time reading, which tells it from a later process
// given the same pid.
void tell_started(std::uint32_t pid) {
    const auto started = platform::process_start_time(pid);
    std::printf("started %u %llu\n", static_cast<unsigned>(pid),
                static_cast<unsigned long long>(started.value_or(0)));
    std::fflush(stdout);
}

class LeftoverSample : public testing::HomeTest {
  protected:
    // Starts the test child detached, sleeping for `ms`, and tells its pid to whoever runs this
    // program.
    std::uint32_t start_sleeper(int ms, std::optional<platform::EnvList> env = std::nullopt,
                                std::vector<std::string> more = {}) {
        platform::SpawnSpec spec;
        spec.exe = testing::fake_exe("zarn_test_child");
        spec.args = {"sleep", std::to_string(ms)};
        spec.args.insert(spec.args.end(), more.begin(), more.end());
        spec.env = std::move(env);
        const auto pid = testing::start_child(spec);
        EXPECT_TRUE(pid.ok()) << pid.error().message;
        if (!pid) return 0;
        tell_started(*pid);
        return *pid;
    }
};

TEST_F(LeftoverSample, LeavesASleepingChild) {
    start_sleeper(600000);
}

// Its environment names nothing of the test's; only an argument names the project folder.
TEST_F(LeftoverSample, LeavesAChildNamingTheProjectOnlyInItsArguments) {
    platform::EnvList env;
    for (const auto& [name, value] : platform::env_all())
        if (name != "MIVO_HOME" && name != "HOME") env.emplace_back(name, value);
    const fs::path project = tmp() / "project";
    fs::create_directories(project);
    start_sleeper(600000, env, {"args", platform::path_to_utf8(project / "notes.md")});
}

// A listener stopped by the tool's own stop, which the test does not wait to see go.
TEST_F(LeftoverSample, StopsTheListenerItStarted) {
    platform::SpawnSpec spec;
    spec.exe = testing::zarn_exe();
    spec.args = {"poll", "alpha", "listen"};
    const auto pid = testing::start_child(spec);
    ASSERT_TRUE(pid.ok()) << pid.error().message;
    tell_started(*pid);
    ASSERT_TRUE(testing::wait_for_listener("alpha"));
    const auto stop = testing::run_zarn({"stop", "alpha"});
    EXPECT_EQ(stop.code, 0) << stop.out << stop.err;
}

// A child still on its way out when the test returns, and gone a moment later.
TEST_F(LeftoverSample, ReturnsWhileItsChildIsEnding) {
    start_sleeper(1000);
}

}  // namespace leftover_samples
}  // namespace zarn
