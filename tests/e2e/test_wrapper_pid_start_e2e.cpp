// The wrapper pid file can name a pid that another process of this tool holds by now, even one
// launched with the agent's wrapper command line. `live stop` and a start that replaces the
// running wrapper end the named process only when it started when the side file beside the pid
// file says; a pid file without that side file (an older version's) is judged as before.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/home/zarnery.h"
#include "common/live/wrapper_pid_file.h"
#include "common/session/recorded_start.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/fake_claude.h"
#include "support/process_reaper.h"
#include "support/test_env.h"
#include "support/wine_start.h"
#include "support/wrapper_e2e.h"

namespace zarn {
namespace wrapper_pid_start_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Ran;

class WrapperPidStartE2E : public testing::LiveAgentTest {
  protected:
    // A process of this tool's name whose command line is the wrapper's of `t`, and which does
    // nothing but wait: what a reused pid looks like at its most deceptive.
    std::uint32_t stand_in() {
        const fs::path exe = tmp() / (platform::is_windows() ? "zarn.exe" : "zarn");
        if (!fs::exists(exe)) fs::copy_file(testing::fake_exe("zarn_test_child"), exe);
        platform::SpawnSpec spec;
        spec.exe = exe;
        spec.args = {"_psyche-wrapper", "--", "t", "60", "1", "t-psyche-1-00-00"};
        auto pid = testing::start_child(spec);
        EXPECT_TRUE(pid.ok());
        if (!pid) return 0;
        reaper_->track(*pid);
        // On Linux a start returns once the program is loaded, but its command line can read
        // empty for a while yet (long on a loaded machine); a reused pid has long been showing
        // its own. Windows is not asked for the command line.
        if (!platform::is_windows()) {
            EXPECT_TRUE(eventually(
                [&] { return platform::process_launched_as(*pid, spec.args, {}); }, 10s));
        }
        return *pid;
    }
};

TEST_F(WrapperPidStartE2E, OnlyTheProcessThatStartedWhenRecordedIsEnded) {
    enum class Side { Other, Same, Missing };
    struct Case {
        const char* what;
        Side side;
        bool ended;
    };
    const Case cases[] = {
        {"another start time recorded", Side::Other, false},
        {"its own start time recorded", Side::Same, true},
        // Kept as before the side file existed: the launch check alone decides.
        {"no side file, as an older version leaves", Side::Missing, true},
    };
    for (const char* verb : {"stop", "revive"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(verb) + ": " + c.what);
            const std::uint32_t pid = stand_in();
            ASSERT_NE(pid, 0u);
            const auto started = platform::process_start_time(pid);
            ASSERT_TRUE(started.has_value());
            ASSERT_TRUE(write_wrapper_pid("t", pid));
            ASSERT_EQ(recorded_wrapper_start("t", pid), started);
            if (c.side == Side::Other) {
                write_start_record(psyche_wrapper_start_file("t"), pid, *started + 1);
            } else if (c.side == Side::Missing) {
                fs::remove(psyche_wrapper_start_file("t"));
            }

            const Ran r = std::string(verb) == "stop"
                              ? zarn({"live", "stop", "t"})
                              : zarn({"live", "revive", "t", "--period", "1"});
            EXPECT_EQ(r.code, 0) << r.err;
            if (c.ended) {
                EXPECT_TRUE(eventually([&] { return !platform::process_alive(pid); }, 10s))
                    << r.out << r.err;
            } else {
                EXPECT_TRUE(platform::process_alive(pid));
                EXPECT_EQ(platform::process_start_time(pid), started);
            }

            if (std::string(verb) == "stop") {
                EXPECT_EQ(r.out, c.ended ? "STOPPED: t pid=" + std::to_string(pid) + "\n"
                                         : std::string("NOT_RUNNING: t\n"));
            } else {
                // The way was clear either way: a new wrapper runs, named with its own start.
                const auto now = read_wrapper_pid("t");
                ASSERT_EQ(now.state, PidFileState::Pid);
                reaper_->track(now.pid);
                EXPECT_NE(now.pid, pid);
                EXPECT_EQ(r.out, "REVIVED: t pid=" + std::to_string(now.pid) + " period=1s\n");
                EXPECT_EQ(recorded_wrapper_start("t", now.pid),
                          platform::process_start_time(now.pid));
                const Ran stop = zarn({"live", "stop", "t"});
                EXPECT_EQ(stop.out, "STOPPED: t pid=" + std::to_string(now.pid) + "\n")
                    << stop.err << testing::read_file(perch_dir("t-psyche") / "wrapper.log");
            }
            if (!c.ended) {
                platform::end_process_guarded(pid, platform::EndScope::Process);
                EXPECT_TRUE(eventually([&] { return !platform::process_alive(pid); }, 10s));
            }
        }
    }
}

// A wrapper refused for its arguments never runs, so it must not name itself: the pid file stays
// as it was, whether there was none or it named a wrapper that has since died.
TEST_F(WrapperPidStartE2E, AWrapperRefusedForItsPeriodLeavesThePidFileAsItWas) {
    const std::vector<std::optional<std::string>> before = {std::nullopt,
                                                            std::to_string(testing::DEAD_PID)};
    for (const auto& named : before) {
        SCOPED_TRACE(named.value_or("no pid file"));
        ASSERT_TRUE(platform::create_private_dirs(zarnery_dir()));
        std::error_code ec;
        fs::remove(psyche_wrapper_pid_file("t"), ec);
        if (named) {
            ASSERT_TRUE(write_wrapper_pid("t", testing::DEAD_PID));
        }
        const Ran r = zarn({"_psyche-wrapper", "--", "t", "0", "0", "t-psyche-0-00-00"});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "_psyche-wrapper: the period must be at least 1 second\n");
        const auto now = read_wrapper_pid("t");
        if (named) {
            ASSERT_EQ(now.state, PidFileState::Pid);
            EXPECT_EQ(now.pid, testing::DEAD_PID);
        } else {
            EXPECT_EQ(now.state, PidFileState::None);
            EXPECT_FALSE(fs::exists(psyche_wrapper_start_file("t")));
        }
    }
}

}  // namespace wrapper_pid_start_e2e_test
}  // namespace zarn
