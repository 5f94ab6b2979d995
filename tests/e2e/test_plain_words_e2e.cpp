// Commands that used to leave a user guessing: each case sets up the state a user met and checks
// that the command now says what is wrong, where, and what to do about it.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/messaging/spool.h"
#include "common/messaging/sqlite.h"
#include "common/session/recorded_start.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/test_env.h"
#include "support/wine_start.h"

namespace zarn {
namespace plain_words_e2e_test {

using testing::Ran;
using testing::run_zarn;
using testing::write_file;

constexpr const char* SESSION = "0f8fad5b-d9cb-469f-a165-70867728950e";

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class PlainWords : public testing::HomeTest {
  protected:
    void make_perch(const std::string& id, PidValue pid, std::optional<std::uint32_t> parent,
                    const std::string& session = SESSION) {
        InfoJson info = InfoJson::create(id, "listen", 0, session, PerchState::Listener, parent,
                                         std::string("/work/proj-" + id));
        info.pid = std::move(pid);
        fs::create_directories(perch_dir(id));
        ASSERT_TRUE(write_info_json(info_file(id), info).ok());
        write_file(ready_file(id), "");
    }
};

TEST_F(PlainWords, ListAndDoctorTellAPerchThatNobodyListensOn) {
    const auto me = static_cast<std::uint32_t>(platform::current_pid());
    make_perch("served", PidValue::numeric(me), std::nullopt);
    make_perch("waiting", PidValue::text("BUSY"), me);
    make_perch("ended", PidValue::text("BUSY"), testing::ended_pid());
    // This process on the pid, but not the process the record was made under: that one ended.
    make_perch("taken", PidValue::text("BUSY"), me);
    const auto my_start = platform::process_start_time(me);
    ASSERT_TRUE(my_start.has_value());
    write_start_record(client_start_file(perch_dir("taken")), me, *my_start + 1);

    const Ran list = run_zarn({"list"});
    ASSERT_EQ(list.code, 0) << list.err;
    for (const auto& [id, marked] : std::vector<std::pair<std::string, bool>>{
             {"served", false}, {"waiting", true}, {"ended", true}, {"taken", true}}) {
        const auto at = list.out.find(id + "  ");
        ASSERT_NE(at, std::string::npos) << list.out;
        const std::string line = list.out.substr(at, list.out.find('\n', at) - at);
        EXPECT_EQ(has(line, "(no listener)"), marked) << line;
    }

    // Only the perch whose session is gone gets the note, and a note is no problem.
    const Ran doctor = run_zarn({"doctor"});
    EXPECT_EQ(doctor.code, 0) << doctor.out;
    EXPECT_TRUE(has(doctor.out, "note: perch ended: ready, but its session (pid ")) << doctor.out;
    EXPECT_TRUE(has(doctor.out, "`zarn stop ended` takes it offline")) << doctor.out;
    EXPECT_TRUE(has(doctor.out, "`zarn stop taken` takes it offline")) << doctor.out;
    EXPECT_FALSE(has(doctor.out, "perch waiting")) << doctor.out;
    EXPECT_TRUE(has(doctor.out, "No problems found.")) << doctor.out;
}

TEST_F(PlainWords, DoctorSuggestsFixOnlyForWhatFixCanRepair) {
    write_file(info_file("torn"), "{\"zarn_id\":");
    Ran r = run_zarn({"doctor"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_TRUE(has(r.out, platform::path_to_utf8(info_file("torn")) + " is missing or unreadable"))
        << r.out;
    EXPECT_TRUE(has(r.out, "move it aside, then run `zarn setup torn`")) << r.out;
    EXPECT_TRUE(has(r.out, "1 problem(s) remain.\n")) << r.out;
    EXPECT_FALSE(has(r.out, "--fix")) << r.out;

    // A perch whose listener and session are both gone is something --fix repairs.
    make_perch("dead", PidValue::numeric(testing::ended_pid()), std::nullopt);
    r = run_zarn({"doctor"});
    EXPECT_TRUE(has(r.out, "2 problem(s) remain. Run `zarn doctor --fix`")) << r.out;
}

TEST_F(PlainWords, DoctorOnAHomeThatIsNotThereCreatesNothing) {
    const fs::path fresh = tmp() / "not-yet" / "mivo";
    platform::env_set("MIVO_HOME", platform::path_to_utf8(fresh));
    const Ran r = run_zarn({"doctor"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "does not exist yet (created on first use)")) << r.out;
    EXPECT_FALSE(fs::exists(tmp() / "not-yet"));
}

TEST_F(PlainWords, SetupOfANameAnotherSessionHoldsSaysWhoseItIsAndWhatToDo) {
    const auto me = static_cast<std::uint32_t>(platform::current_pid());
    make_perch("taken", PidValue::numeric(me), std::nullopt, "other-session");
    // A running listener leaves its start beside the record; only then is it the one recorded.
    write_recorded_start(perch_dir("taken"), me, platform::process_start_time(me).value_or(0));
    make_perch("left", PidValue::numeric(testing::ended_pid()), std::nullopt, "other-session");

    const Ran taken = run_zarn({"setup", "taken"});
    EXPECT_EQ(taken.code, 1);
    EXPECT_EQ(taken.out, "");
    EXPECT_TRUE(has(taken.err,
                    "taken belongs to another running session (folder /work/proj-taken, "
                    "started "))
        << taken.err;
    EXPECT_TRUE(has(taken.err, "choose another name, one that `zarn list --all` does not show"))
        << taken.err;

    // Nobody runs the old owner any more: the name is the caller's now, and it is told so.
    const Ran left = run_zarn({"setup", "left"});
    EXPECT_EQ(left.code, 0);
    EXPECT_EQ(left.out, "left\n");
    EXPECT_TRUE(has(left.err, "left belonged to a session that has ended (folder /work/proj-left"))
        << left.err;
}

TEST_F(PlainWords, RefusalsNameTheCauseAndTheWayOut) {
    write_file(info_file("eve"), "not json");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"reboot", "nobody"},
         "NO_AGENT: nobody is not a live agent (no live perch, psyche perch or stored context); "
         "start it with $LIVE start -- nobody\n"},
        {{"stop", "eve"},
         "The record of perch eve cannot be read: " + platform::path_to_utf8(info_file("eve")) +
             "; move it aside, then run `zarn setup eve`\n"},
        {{"stop", "ghost"}, "No perch named ghost\n"},
    };
    for (const auto& c : cases) {
        const Ran r = run_zarn(c.args);
        EXPECT_EQ(r.code, 1) << c.args[0];
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // The refused reboot started nothing and left no perch behind.
    EXPECT_FALSE(fs::exists(zarnery_dir() / "nobody"));
    EXPECT_FALSE(fs::exists(zarnery_dir() / "nobody-psyche"));
}

// Another process holding the spool's write lock: every reader that would sit on it says so.
TEST_F(PlainWords, ALockedSpoolIsNamedByEveryoneWhoMeetsIt) {
    make_perch("held", PidValue::text("BUSY"), std::nullopt);
    ASSERT_TRUE(spool_message("held", "bob", "hello", zarnery_dir()).ok());
    auto db = sqlite::Connection::open(perch_dir("held") / "spool.db");
    ASSERT_TRUE(db.ok());
    auto begun = sqlite::ImmediateTransaction::begin(*db);
    ASSERT_TRUE(begun.ok());
    std::optional<sqlite::ImmediateTransaction> lock(std::move(*begun));

    const Ran doctor = run_zarn({"doctor"});
    EXPECT_TRUE(has(doctor.out, "spool held: its write lock is held by another process"))
        << doctor.out;

    const std::string input =
        std::string("{\"session_id\":\"") + SESSION + "\",\"hook_event_name\":\"PreToolUse\"}";
    const Ran hook = run_zarn({"hook-check"}, input);
    EXPECT_EQ(hook.code, 0);
    EXPECT_EQ(hook.out, "");
    EXPECT_EQ(hook.err,
              "hook: the spool of held is locked by another process; its messages stay for the "
              "next hook\n");

    const Ran poll = run_zarn({"poll", "held", "listen", "--pulse-interval", "1", "--once"});
    EXPECT_EQ(poll.out, "PULSE_TRIGGER\n");
    EXPECT_TRUE(
        has(poll.err, "poll: the spool of held is locked by another process; waiting for it\n"))
        << poll.err;

    // Once the lock is gone the message is still there for whoever drains next.
    lock.reset();  // rolled back: the lock goes
    auto pending = pending_count("held", zarnery_dir());
    ASSERT_TRUE(pending.ok());
    EXPECT_EQ(*pending, 1);
}

}  // namespace plain_words_e2e_test
}  // namespace zarn
