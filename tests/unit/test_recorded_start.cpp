// The start-time files beside a perch record: each vouches only for the pid it names, and only
// in the form it is written. And the one judgement of a recorded Claude Code process, over real
// processes, as the three questions that trust it see it.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include "common/home/zarnery.h"
#include "common/session/perch_creation.h"
#include "common/session/recorded_start.h"
#include "common/session/session_lookup.h"
#include "live/wrapper/orphan.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/leftovers.h"
#include "support/test_env.h"
#include "util/time.h"

namespace zarn {
namespace recorded_start_test {

namespace fs = std::filesystem;
using testing::write_file;

class RecordedStart : public testing::HomeTest {
  protected:
    fs::path folder() const { return tmp() / "perch"; }
};

TEST_F(RecordedStart, VouchesOnlyForThePidItNamesInTheFormWritten) {
    fs::create_directories(folder());
    EXPECT_EQ(recorded_start(folder(), 42), std::nullopt);  // none written yet

    write_recorded_start(folder(), 42, 123456789012345ull);
    EXPECT_EQ(recorded_start(folder(), 42), std::optional<std::uint64_t>(123456789012345ull));
    for (const std::uint32_t other : {0u, 4u, 420u, 4294967295u}) {
        EXPECT_EQ(recorded_start(folder(), other), std::nullopt) << other;
    }

    const struct {
        const char* text;
    } damaged[] = {
        {""},
        {"42 7"},
        {"42\n"},
        {"42 \n"},
        {" 42 7\n"},
        {"42  7\n"},
        {"42 7x\n"},
        {"42 -7\n"},
        {"+42 7\n"},
        {"42 7 8\n"},
        {"42 99999999999999999999999\n"},
        {"420 7\n"},
    };
    for (const auto& d : damaged) {
        write_file(recorded_start_file(folder()), d.text);
        EXPECT_EQ(recorded_start(folder(), 42), std::nullopt) << '"' << d.text << '"';
    }
    write_file(recorded_start_file(folder()), "42 7\n");
    EXPECT_EQ(recorded_start(folder(), 42), std::optional<std::uint64_t>(7));
}

TEST_F(RecordedStart, AProcessRecordsItsOwnPidAndStart) {
    fs::create_directories(folder());
    record_own_start(folder());
    const auto self = static_cast<std::uint32_t>(platform::current_pid());
    const auto started = platform::process_start_time(self);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(recorded_start(folder(), self), started);
}

TEST_F(RecordedStart, TheClientsSideFileTakesTheStartOfTheClientNamedOrGoes) {
    fs::create_directories(folder());
    const auto self = static_cast<std::uint32_t>(platform::current_pid());
    record_client_start(folder(), self);
    EXPECT_EQ(read_start_record(client_start_file(folder()), self),
              platform::process_start_time(self));
    // The listener's own file is another one.
    EXPECT_FALSE(fs::exists(recorded_start_file(folder())));
    // A client whose start cannot be read, or none, leaves no reading of the earlier one.
    record_client_start(folder(), testing::DEAD_PID);
    EXPECT_FALSE(fs::exists(client_start_file(folder())));
    record_client_start(folder(), self);
    record_client_start(folder(), std::nullopt);
    EXPECT_FALSE(fs::exists(client_start_file(folder())));
}

// `started` as a writer in the zone `offset` seconds east of UTC writes it for `at`.
std::string started_in_zone(std::int64_t at, std::int64_t offset) {
    const std::int64_t local = at + offset;
    const std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    const std::int64_t secs = local - days * 86400;
    const CivilDate date = civil_from_days(days);
    std::tm tm{};
    tm.tm_year = static_cast<int>(date.year - 1900);
    tm.tm_mon = static_cast<int>(date.month) - 1;
    tm.tm_mday = static_cast<int>(date.day);
    tm.tm_hour = static_cast<int>(secs / 3600);
    tm.tm_min = static_cast<int>(secs % 3600 / 60);
    tm.tm_sec = static_cast<int>(secs % 60);
    return wall_clock(tm, ' ') + " " + zone_label(offset);
}

// The Claude Code process a record names, over real processes: the recorded one alive, a
// younger one on its pid, one gone, records of an earlier version (no reading) written in zones
// east and west of any reader's, and records that tell nothing. Each row is asked the three
// questions that trust a recorded client: "this session's perch" (the caller being the process
// on that pid), `setup`'s holder (another session asking), and the psyche wrapper's "Self is
// alive". The reader's zone changes nothing.
class RecordedClientTable : public testing::HomeTest {
  protected:
    void TearDown() override {
        if (sleeper_) testing::end_found(*sleeper_);
    }

    std::uint32_t start_sleeper() {
        sleeper_ = testing::start_sleeping_child(testing::fake_exe("zarn_test_child"));
        return sleeper_ ? sleeper_->pid : 0;
    }

    std::optional<testing::FoundProcess> sleeper_;
};

TEST_F(RecordedClientTable, EachQuestionCountsOnlyTheRecordedProcess) {
    const std::uint32_t client = start_sleeper();
    const std::uint32_t gone = testing::ended_pid();
    ASSERT_NE(client, 0u);
    const auto reading = platform::process_start_time(client);
    const auto began = platform::process_started_unix(client);
    ASSERT_TRUE(reading && began);
    constexpr std::int64_t EAST = 9 * 3600, WEST = -8 * 3600;
    // The side file: none, the reading of the process on the pid (plus `off`), or one naming
    // another pid.
    enum class Side { None, Reading, OtherPid };
    struct Case {
        const char* why;
        std::uint32_t pid;
        Side side;
        std::uint64_t off;
        std::string started;
        RecordedClient want;
    };
    const std::string unreadable = "2026-01-02T03:04:05Z";
    const Case cases[] = {
        {"the recorded process", client, Side::Reading, 0, unreadable, RecordedClient::Running},
        {"a younger process on its pid", client, Side::Reading, 1, unreadable,
         RecordedClient::Gone},
        {"the recorded process gone", gone, Side::Reading, 0, unreadable, RecordedClient::Gone},
        // Records of an earlier version: their own `started`, in their writer's zone.
        {"earlier version, east, made after the process", client, Side::None, 0,
         started_in_zone(*began + 1, EAST), RecordedClient::Running},
        {"earlier version, east, made before the process", client, Side::None, 0,
         started_in_zone(*began - 600, EAST), RecordedClient::Gone},
        {"earlier version, west, made after the process", client, Side::None, 0,
         started_in_zone(*began + 1, WEST), RecordedClient::Running},
        {"earlier version, west, made before the process", client, Side::None, 0,
         started_in_zone(*began - 600, WEST), RecordedClient::Gone},
        {"earlier version, UTC, made with the process", client, Side::None, 0,
         started_in_zone(*began, 0), RecordedClient::Running},
        {"a side file naming another pid reads as none", client, Side::OtherPid, 0,
         started_in_zone(*began - 600, EAST), RecordedClient::Gone},
        {"no reading, unreadable started", client, Side::None, 0, unreadable,
         RecordedClient::Unknown},
        {"no reading, unknown zone label", client, Side::None, 0, "2026-01-02 03:04:05 CET",
         RecordedClient::Unknown},
        {"no reading, the process gone", gone, Side::None, 0, unreadable, RecordedClient::Gone},
    };
    platform::env_set("ZARN_SESSION_ID", "7e7e7e7e-1111-4222-8333-944455556666");
    std::vector<const char*> zones = {"UTC", "Asia/Tokyo", "America/Los_Angeles"};
    if (platform::is_windows()) zones = {"UTC"};  // wine ignores TZ
    for (const char* zone : zones) {
        platform::env_set("TZ", zone);
        tzset();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(zone) + ": " + c.why);
            const std::string id = "self";
            fs::remove_all(perch_dir(id));
            fs::create_directories(perch_dir(id));
            InfoJson rec = InfoJson::create(id, "listen", 0, "0f0f0f0f-1111-4222-8333-944455556666",
                                            PerchState::Live, c.pid, std::string("/work/self"));
            rec.pid = PidValue::text("BUSY");
            rec.started = c.started;
            ASSERT_TRUE(write_info_json(info_file(id), rec).ok());
            testing::write_file(ready_file(id), "");
            const fs::path side = client_start_file(perch_dir(id));
            if (c.side == Side::Reading) write_start_record(side, c.pid, *reading + c.off);
            if (c.side == Side::OtherPid) write_start_record(side, c.pid + 1, *reading);

            EXPECT_EQ(recorded_client(perch_dir(id), rec), c.want);
            const bool running = c.want == RecordedClient::Running;
            const bool maybe_running = c.want != RecordedClient::Gone;
            // The caller is whatever process holds the recorded pid now.
            EXPECT_EQ(perch_linked_to(perch_dir(id), rec, {std::nullopt, c.pid}), running);
            EXPECT_EQ(perch_holder(rec, perch_dir(id)),
                      maybe_running ? PerchHolder::RunningSession : PerchHolder::EndedSession);
            EXPECT_EQ(self_alive(id, [](std::uint32_t) { return true; }), maybe_running);
        }
    }
}

}  // namespace recorded_start_test
}  // namespace zarn
