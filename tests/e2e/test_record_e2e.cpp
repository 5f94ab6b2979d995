#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/test_env.h"
#include "support/wine_start.h"

namespace zarn {
namespace record_e2e_test {

namespace fs = std::filesystem;

class RecordE2E : public testing::HomeTest {
  protected:
    platform::ChildOutput run_zarn(const std::vector<std::string>& args) {
        platform::SpawnSpec spec;
        spec.exe = testing::zarn_exe();
        spec.args = args;
        spec.cwd = tmp();
        auto r = testing::run_child(spec, std::nullopt);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        return r.ok() ? *r : platform::ChildOutput{};
    }
};

// A record that a newer version wrote goes through setup, a listener's start and its end with
// the newer keys intact, after ours and in their order.
TEST_F(RecordE2E, NewerKeysSurviveSetupAListenersStartAndItsEnd) {
    fs::create_directories(perch_dir("alpha"));
    const std::string unknown = R"("wings":{"span":[1,2.50]},"hatched":null)";
    testing::write_file(info_file("alpha"),
                        R"({"zarn_id":"alpha","wings":{"span":[1,2.50]},"started":"t",)"
                        R"("mode":"listen","pid":"BUSY","session_id":"","hatched":null,)"
                        R"("state":"listener","agent_id":"ag"})");
    const auto ends_with_unknown = [&](const std::string& text) {
        return text.size() > unknown.size() + 1 &&
               text.compare(text.size() - unknown.size() - 2, std::string::npos,
                            "," + unknown + "}") == 0;
    };

    auto setup = run_zarn({"setup", "alpha"});
    ASSERT_EQ(setup.exit_code, 0) << setup.err;
    std::string text = testing::read_file(info_file("alpha"));
    auto rec = InfoJson::from_json(text);
    ASSERT_TRUE(rec.ok()) << text;
    EXPECT_TRUE(rec->cwd.has_value()) << text;  // setup filled in what was missing
    EXPECT_TRUE(ends_with_unknown(text)) << text;

    // One pulse interval: the listener starts, writes its record, and ends on the pulse.
    auto poll = run_zarn({"poll", "alpha", "listen", "--once", "--pulse-interval", "1"});
    EXPECT_EQ(poll.out, "PULSE_TRIGGER\n") << poll.err;
    text = testing::read_file(info_file("alpha"));
    rec = InfoJson::from_json(text);
    ASSERT_TRUE(rec.ok()) << text;
    EXPECT_EQ(rec->pid, PidValue::text("BUSY")) << text;
    EXPECT_EQ(rec->agent_id, "ag");
    EXPECT_NE(rec->started, "t") << "the listener's start did not rewrite the record";
    EXPECT_TRUE(ends_with_unknown(text)) << text;
}

// A record that does not read is left byte for byte by setup and by a listener's start.
TEST_F(RecordE2E, AnUnreadableRecordIsLeftAlone) {
    fs::create_directories(perch_dir("alpha"));
    const std::string odd = R"({"zarn_id":"alpha","state":"hatching"})";
    testing::write_file(info_file("alpha"), odd);
    auto setup = run_zarn({"setup", "alpha"});
    EXPECT_EQ(setup.exit_code, 1);
    EXPECT_NE(setup.err.find("unreadable info.json"), std::string::npos) << setup.err;
    auto poll = run_zarn({"poll", "alpha", "listen", "--once", "--pulse-interval", "1"});
    EXPECT_EQ(poll.out, "PULSE_TRIGGER\n") << poll.err;
    EXPECT_NE(poll.err.find("perch record not written"), std::string::npos) << poll.err;
    EXPECT_EQ(testing::read_file(info_file("alpha")), odd);
}

}  // namespace record_e2e_test
}  // namespace zarn
