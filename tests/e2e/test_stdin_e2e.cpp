// Commands that take their text from standard input, run as real processes whose standard input
// fails when read: half a message is never sent or stored, and the failure is reported.
#include <gtest/gtest.h>

#include "common/home/zarnery.h"
#include "common/messaging/pulses.h"
#include "platform/fs.h"
#include "support/e2e.h"
#include "support/test_env.h"

namespace zarn {
namespace stdin_e2e_test {

namespace fs = std::filesystem;

using testing::Ran;

class UnreadableStdinE2E : public testing::HomeTest {
  protected:
    // `zarn args...` whose standard input is open but cannot be read.
    Ran run_unreadable(const std::vector<std::string>& args) {
        std::vector<std::string> all = {platform::path_to_utf8(tmp() / "scratch"),
                                        platform::path_to_utf8(testing::zarn_exe())};
        all.insert(all.end(), args.begin(), args.end());
        return testing::run_program(testing::fake_exe("run_with_unreadable_stdin"), all);
    }
};

TEST_F(UnreadableStdinE2E, MessageCommandsRefuseAndStoreNothing) {
    // The same sends with a readable input are stored, so a missing spool below means the read
    // failure stopped them, not something else about the command.
    ASSERT_EQ(testing::run_zarn({"send", "carol", "me"}, "hello\n").code, 0);
    ASSERT_TRUE(fs::exists(zarnery_dir() / "carol" / "spool.db"));

    struct Case {
        std::vector<std::string> args;
        std::string target;
        std::string token;
    };
    const Case cases[] = {
        {{"send", "bob", "me"}, "bob", "SEND-FAILED: cannot read the message from standard input"},
        {{"send", "dan", "me", "--deferred"}, "dan", "SEND-FAILED: cannot read the message"},
        {{"reply", "erin", "me"}, "erin", "SEND-FAILED: cannot read the message"},
        {{"ring", "frank", "me"}, "frank", "cannot read the message from standard input"},
    };
    for (const auto& c : cases) {
        const Ran r = run_unreadable(c.args);
        EXPECT_EQ(r.code, 1) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find(c.token), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_FALSE(fs::exists(zarnery_dir() / c.target / "spool.db")) << c.args[0];
    }
}

TEST_F(UnreadableStdinE2E, NewAlarmRefusesAndSavesNothing) {
    const Ran r = run_unreadable({"new-alarm", "alpha", "+30m"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("stdin read failed"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(pulse_file("alpha")));
}

}  // namespace stdin_e2e_test
}  // namespace zarn
