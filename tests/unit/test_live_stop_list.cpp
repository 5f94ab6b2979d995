// What `live stop` says of one agent: the pid it names is the one the stop itself found, so a
// wrapper that shows only during the stop's wait for it is still named.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/live/psyche_wrapper.h"
#include "common/live/wrapper_pid_file.h"
#include "common/session/recorded_start.h"
#include "live/live_stop_list.h"
#include "support/test_env.h"

namespace zarn {
namespace live_stop_list_test {

namespace fs = std::filesystem;

class LiveStopReport : public testing::HomeTest {};

TEST_F(LiveStopReport, NamesTheWrapperTheStopFound) {
    enum class Shows { AtOnce, AfterAMoment, Never };
    struct Case {
        const char* what;
        bool named;  // the pid file names the wrapper
        Shows shows;
        bool ends;  // its tree goes when ended
        int code;
        std::string out;
        std::string err;
    };
    const std::uint32_t pid = 4711;
    const Case cases[] = {
        {"found at once, ended", true, Shows::AtOnce, true, 0, "STOPPED: t pid=4711\n", ""},
        // Inside exec when the stop first looked: only the stop's wait finds it.
        {"found by the wait, ended", true, Shows::AfterAMoment, true, 0, "STOPPED: t pid=4711\n",
         ""},
        {"found by the wait, still running", true, Shows::AfterAMoment, false, 1, "",
         "STOP_FAILED: the wrapper of t (pid 4711) is still running\n"},
        {"found at once, still running", true, Shows::AtOnce, false, 1, "",
         "STOP_FAILED: the wrapper of t (pid 4711) is still running\n"},
        {"no wrapper named", false, Shows::Never, true, 0, "NOT_RUNNING: t\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(psyche_wrapper_pid_file("t"), ec);
        fs::remove(psyche_wrapper_start_file("t"), ec);
        if (c.named) {
            ASSERT_TRUE(write_wrapper_pid("t", pid));
            write_start_record(psyche_wrapper_start_file("t"), pid, 77);
        }
        // The first look misses a wrapper that shows only after a moment, however fast or slow
        // the machine: counted looks, not a clock.
        int looks = 0;
        bool gone = false;
        ProcessPort port;
        port.stop_wait = std::chrono::seconds(1);
        port.stop_step = std::chrono::milliseconds(5);
        port.start_time = [](std::uint32_t) { return std::optional<std::uint64_t>(77); };
        port.alive = [&](std::uint32_t p) { return p == pid && !gone; };
        port.is_own_launch = [&](std::uint32_t p, const std::vector<std::string>&,
                                 const fs::path&) {
            if (p != pid || gone) return false;
            ++looks;
            return c.shows == Shows::AtOnce || (c.shows == Shows::AfterAMoment && looks > 1);
        };
        port.end_tree = [&](std::uint32_t, std::optional<std::uint64_t>) {
            gone = c.ends;
            return true;
        };
        const auto report = stop_agent_psyche("t", port);
        if (c.shows == Shows::AfterAMoment) {
            EXPECT_GT(looks, 1);
        }
        EXPECT_EQ(report.code, c.code);
        EXPECT_EQ(report.out, c.out);
        EXPECT_EQ(report.err, c.err);
    }
}

}  // namespace live_stop_list_test
}  // namespace zarn
