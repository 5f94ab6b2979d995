// The start-time file beside a perch record: it vouches only for the pid it names, and only in
// the form it is written.
#include <gtest/gtest.h>

#include <optional>

#include "common/session/recorded_start.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/test_env.h"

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

}  // namespace recorded_start_test
}  // namespace zarn
