// The time limit of a piped child: a child still running when it passes is ended together with
// everything it started, and the caller gets a Timeout error instead of waiting on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "common/process/spawn.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/process_reaper.h"
#include "support/test_env.h"
#include "support/wine_start.h"

namespace zarn {
namespace time_limit_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TimeLimit : public testing::HomeTest {
  protected:
    fs::path child() const { return testing::fake_exe("zarn_test_child"); }
    std::string child_utf8() const { return platform::path_to_utf8(child()); }
};

TEST_F(TimeLimit, AChildThatFinishesInTimeIsCapturedAsUsual) {
    auto r = testing::started(child(), [&] {
        return spawn_piped_capture(child(), {"out", "5", "err", "2", "exit", "3"}, {}, std::nullopt,
                                   std::nullopt, 30s);
    });
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->out, "ooooo");
    EXPECT_EQ(r->err, "ee");
    EXPECT_EQ(r->exit_code, 3);
}

TEST_F(TimeLimit, OnExpiryTheChildAndWhatItStartedAreEnded) {
    // The child waits for a grandchild of its own that holds the output pipe open and sleeps far
    // past the limit: ending the child alone would leave the caller waiting for the pipe.
    const fs::path pid_file = tmp() / "grandchild.pid";
    const std::vector<std::string> args = {
        "via", child_utf8(), "to", platform::path_to_utf8(pid_file), "pid", "sleep", "120000"};
    // Long enough for both to start even where process starts are slow (wine), far shorter than
    // the grandchild's sleep.
    constexpr auto limit = 15s;
    const auto started = Clock::now();
    auto r = testing::started(child(), [&] {
        return spawn_piped_capture(child(), args, {}, std::nullopt, std::nullopt, limit);
    });
    const auto took = Clock::now() - started;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::Timeout) << r.error().message;
    EXPECT_GE(took, limit);
    EXPECT_LT(took, 90s);

    std::uint32_t grandchild = 0;
    ASSERT_TRUE(testing::eventually(
        [&] {
            std::error_code ec;
            if (!fs::exists(pid_file, ec)) return false;
            const std::string text = testing::read_file(pid_file);
            if (text.empty() || text.back() != '\n') return false;
            grandchild = static_cast<std::uint32_t>(std::stoul(text));
            return true;
        },
        30s));
    EXPECT_TRUE(testing::eventually([&] { return !platform::process_alive(grandchild); }, 30s))
        << "grandchild " << grandchild << " outlived the time limit";
}

TEST_F(TimeLimit, InputIsStillFedWithALimit) {
    const std::string input(200000, 'x');
    auto r = testing::started(child(), [&] {
        return spawn_piped_capture(child(), {"stdin"}, {}, input, std::nullopt, 30s);
    });
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->out, "stdin 200000\n");
    EXPECT_EQ(r->exit_code, 0);
}

// A caller ended from outside while a child it waits for runs (a wrapper killed in the middle of
// a client call or of its inner listener) takes that child along, but not what the child started
// detached, which is meant to outlive it. Neither system does that by itself: a child would run on
// with nobody reading it.
TEST_F(TimeLimit, ACallerEndedFromOutsideTakesItsLimitedChildButNotWhatThatStartedDetached) {
    struct Case {
        const char* name;
        std::vector<std::string> how;  // the caller's action and its arguments before the child
    };
    std::vector<Case> cases = {{"time-limited", {"within", "600000"}}};
#ifndef _WIN32
    // The inner listener's start: captured, in a session of its own, with no time limit.
    cases.push_back({"captured", {"capture"}});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path ready = tmp() / (std::string(c.name) + ".ready");
        platform::SpawnSpec caller;
        caller.exe = child();
        caller.args = c.how;
        for (const auto& word :
             {child_utf8(), std::string("chain"), std::string("1"), std::string("600000"),
              child_utf8(), platform::path_to_utf8(ready)}) {
            caller.args.push_back(word);
        }
        auto started = testing::start_child(caller);
        ASSERT_TRUE(started.ok()) << started.error().message;
        const std::uint32_t top = *started;
        ASSERT_TRUE(testing::eventually([&] { return fs::exists(ready); }, 60s));
        // The limited child is the caller's child; the one it started detached is that one's
        // child. Each is a test child: under wine a program may have a console host as a child
        // too.
        const auto child_of = [](const auto& table, std::uint32_t parent) {
            for (const auto& [pid, info] : table) {
                const bool test_child = std::any_of(
                    info.names.begin(), info.names.end(),
                    [](const std::string& name) { return name.rfind("zarn_test_child", 0) == 0; });
                if (parent != 0 && info.parent == parent && test_child) return pid;
            }
            return std::uint32_t{0};
        };
        std::uint32_t limited = 0, detached = 0;
        if (const auto table = platform::process_snapshot()) {
            limited = child_of(*table, top);
            detached = child_of(*table, limited);
        }
        testing::kill_now(top);
        const bool limited_ended =
            testing::eventually([&] { return !platform::process_alive(limited); }, 30s);
        const bool detached_runs = platform::process_alive(detached);
        for (const auto pid : {limited, detached}) {
            if (pid != 0 && platform::process_alive(pid)) testing::kill_now(pid);
        }

        ASSERT_NE(limited, 0u);
        ASSERT_NE(detached, 0u);
        EXPECT_TRUE(limited_ended) << "the waited-for child outlived its caller";
        EXPECT_TRUE(detached_runs) << "what the waited-for child started detached went with it";
    }
}

}  // namespace time_limit_e2e_test
}  // namespace zarn
