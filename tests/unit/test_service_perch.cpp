/*
 * Tests ServicePerch inside the temporary home that testing::HomeTest provides. open writes the
 * perch record with this process's pid, a ready file and a registration, and port() exposes a wait
 * that hands spooled mail to the taker as EVENT lines. The first test shows that a message the
 * taker rejects stays pending and comes back on the next wait. The second shows close tearing the
 * perch down in order, and, when another copy has replaced the record's pid, reporting taken_over
 * and leaving the ready file and record as that copy left them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/live/service_perch.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "platform/fs.h"
#include "support/test_env.h"

namespace zarn {
namespace service_perch_test {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class ServicePerchTest : public testing::HomeTest {
  protected:
    // A deadline 50 ms from now, so each port.wait call in these tests returns quickly.
    static SteadyTime soon() { return std::chrono::steady_clock::now() + milliseconds(50); }
};

TEST_F(ServicePerchTest, ARowItCouldNotDealWithComesAgainWithoutNewMail) {
    auto opened = ServicePerch::open("spine-q", PerchState::Spine, "spine.log");
    ASSERT_TRUE(opened) << opened.error().message;
    ServicePerch& perch = **opened;
    const auto record = read_info_json(info_file("spine-q"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, PerchState::Spine);
    EXPECT_EQ(record->pid.as_numeric(), static_cast<std::uint32_t>(platform::current_pid()));
    EXPECT_TRUE(fs::exists(ready_file("spine-q")));

    ASSERT_TRUE(spool_message("spine-q", "touch-q", "PSYCHE_DEAD: t-psyche", zarnery_dir()));
    std::vector<std::string> seen;
    bool accept = false;
    const ServiceMessageTaker take = [&](const std::string& line) {
        seen.push_back(line);
        return accept;
    };
    const ServiceLoopPort port = perch.port();
    // First wait: the taker sees the line but returns false, so the message has to stay queued.
    port.wait(soon(), take);
    accept = true;
    port.wait(soon(), take);
    // The second wait offers it again and it is accepted; the third finds nothing, so seen holds
    // the line exactly twice and nothing is left pending.
    port.wait(soon(), take);
    const std::string line = R"(<EVENT type="msg" from="touch-q">PSYCHE_DEAD: t-psyche</EVENT>)";
    EXPECT_EQ(seen, (std::vector<std::string>{line, line}));
    EXPECT_EQ(*pending_count("spine-q", zarnery_dir()), 0);
}

TEST_F(ServicePerchTest, EndsInOrderAndLeavesAPerchAnotherCopyTookOverAlone) {
    {
        auto opened = ServicePerch::open("touch-q", PerchState::Touch, "touch.log");
        ASSERT_TRUE(opened) << opened.error().message;
        EXPECT_TRUE(lookup_registration("touch-q", zarnery_dir()));
        EXPECT_FALSE((*opened)->port().should_end());
        (*opened)->close();
        EXPECT_FALSE(fs::exists(ready_file("touch-q")));
        EXPECT_FALSE(lookup_registration("touch-q", zarnery_dir()));
        // Close leaves the record in place, with its pid replaced by the text BUSY.
        EXPECT_EQ(read_info_json(info_file("touch-q"))->pid, PidValue::text("BUSY"));
    }
    auto opened = ServicePerch::open("touch-q", PerchState::Touch, "touch.log");
    ASSERT_TRUE(opened);
    // A newer copy wrote its pid: this one must end and leave the perch to it.
    ASSERT_TRUE(update_record("touch-q", [](std::optional<InfoJson>& rec) {
        // Pid 1 stands for the newer copy; after this write the record no longer names this
        // process, which should_end reports.
        rec->pid = PidValue::numeric(1);
        return RecordWrite::Write;
    }));
    EXPECT_TRUE((*opened)->port().should_end());
    (*opened)->close();
    EXPECT_TRUE((*opened)->taken_over());
    // Taken over: close removes neither the ready file nor the other copy's pid.
    EXPECT_TRUE(fs::exists(ready_file("touch-q")));
    EXPECT_EQ(read_info_json(info_file("touch-q"))->pid, PidValue::numeric(1));
    const std::string log = testing::read_file(perch_dir("touch-q") / "touch.log");
    // The log under the perch folder records both the orderly end and the takeover.
    EXPECT_NE(log.find("] ended\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] another copy took this perch over"), std::string::npos) << log;
}

}  // namespace service_perch_test
}  // namespace zarn
