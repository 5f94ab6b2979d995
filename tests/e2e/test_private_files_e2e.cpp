// What the tool leaves on disk is the user's alone, a home someone else could change is refused,
// a FIFO planted in a record's place never holds a command, and a message to a perch nobody set
// up yet is stored with a word to the sender.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/live/psyche_context.h"
#include "common/live/wrapper_pid_file.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/fake_claude.h"
#include "support/process_reaper.h"
#include "support/test_env.h"

namespace zarn {
namespace private_files_e2e_test {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

using testing::Ran;
using testing::run_system;

std::string text(const fs::path& p) {
    return platform::path_to_utf8(p);
}

class PrivateFiles : public testing::HomeTest {
  protected:
    fs::path z() const { return home() / "zarnery"; }

    // The command under `timeout`, where it exists, so one that blocks fails the test instead
    // of hanging it.
    Ran zarn(const Lines& args, const std::string& input = "") {
        Lines all{"30", text(testing::zarn_exe())};
        all.insert(all.end(), args.begin(), args.end());
        if (auto limited = run_system("timeout", all, input)) return *limited;
        return testing::run_zarn(args, input);
    }

    // Gives `p` to the user nobody; false when this process may not (it is not root).
    bool give_away(const fs::path& p) {
        const auto given = run_system("chown", {"65534:65534", text(p)});
        return given && given->code == 0;
    }

    void plant_fifo(const fs::path& p) {
        fs::create_directories(p.parent_path());
        const auto made = run_system("mkfifo", {text(p)});
        ASSERT_TRUE(made) << "mkfifo is not installed";
        ASSERT_EQ(made->code, 0);
        ASSERT_EQ(fs::symlink_status(p).type(), fs::file_type::fifo);
    }
};

fs::perms mode_of(const fs::path& p) {
    return fs::symlink_status(p).permissions() & fs::perms::mask;
}

bool is_sqlite_file(const fs::path& p) {
    const std::string name = platform::path_to_utf8(p.filename());
    for (const char* base : {"spool.db", ".registry"}) {
        if (name.rfind(base, 0) == 0) return true;
    }
    return false;
}

TEST_F(PrivateFiles, EverythingTheCommandsCreateIsTheUsersAlone) {
    if (platform::is_windows()) GTEST_SKIP() << "Windows folders keep the rights of the profile";
    ASSERT_EQ(zarn({"setup", "alice"}).code, 0);
    ASSERT_EQ(zarn({"new-alarm", "alice", "+5m", "--", "stretch"}).code, 0);
    ASSERT_EQ(zarn({"send", "bob", "alice"}, "hello\n").code, 0);

    // The files named here must exist, so the walk below has something to judge.
    const fs::path pulse = home() / "pulses" / "alice.json";
    for (const fs::path& p :
         {home(), z(), z() / "alice", z() / "alice" / "info.json", z() / "alice" / "ready", pulse,
          z() / "bob", z() / "bob" / ".has-messages"}) {
        EXPECT_TRUE(fs::exists(p)) << text(p);
    }
    EXPECT_EQ(mode_of(home()), fs::perms::owner_all);
    int judged = 0;
    for (const auto& entry : fs::recursive_directory_iterator(home())) {
        if (is_sqlite_file(entry.path())) continue;
        ++judged;
        const fs::perms want = entry.is_directory()
                                   ? fs::perms::owner_all
                                   : fs::perms::owner_read | fs::perms::owner_write;
        EXPECT_EQ(mode_of(entry.path()), want) << text(entry.path());
    }
    EXPECT_GE(judged, 8);
}

// A live agent leaves more behind: perch folders, the wrapper's pid file and log, Psyche's
// context file, the Spine's and Touch's logs, and whatever the children it starts write.
TEST_F(PrivateFiles, WhatALiveAgentLeavesBehindIsTheUsersAlone) {
    if (platform::is_windows()) GTEST_SKIP() << "Windows folders keep the rights of the profile";
    using namespace std::chrono_literals;
    platform::env_set("ZARN_TEST_CYCLE_SECONDS", "1");
    testing::ProcessReaper reaper(home());
    testing::FakeClaude client(tmp() / "fake-claude");
    const fs::path project = tmp() / "project";
    testing::write_file(project / ".claude" / "t-commune.md", "worked on the parser\n");
    const auto in_project = [&](const Lines& args, const std::string& input = "") {
        return testing::run_zarn(args, input, project);
    };

    // A download folds the pending commune into a context file it creates.
    const Ran download = in_project({"live", "psyche-download", "t"});
    ASSERT_EQ(download.code, 0) << download.err;
    ASSERT_TRUE(fs::exists(ctx_md_path("t")));

    // A start, and one turn of the wrapper it started.
    const Ran start = in_project({"live", "start", "--period", "60", "--", "t"});
    ASSERT_EQ(start.code, 0) << start.err;
    // Self has no listener here; the start says how to run one, in the form the parser reads.
    EXPECT_EQ(start.err, "note: no listener runs for t; run `$ZARN poll --live -- t listen`\n");
    const auto wrapper = read_wrapper_pid("t");
    ASSERT_EQ(wrapper.state, PidFileState::Pid);
    reaper.track(wrapper.pid);
    ASSERT_EQ(in_project({"send", "t-psyche", "bob"}, "one turn\n").code, 0);
    const fs::path wrapper_log = perch_dir("t-psyche") / "wrapper.log";
    ASSERT_TRUE(testing::eventually(
        [&] {
            for (const auto& c : client.calls()) {
                if (c.value("stdin", std::string()).find("one turn") != std::string::npos)
                    return true;
            }
            return false;
        },
        30s))
        << (fs::exists(wrapper_log) ? testing::read_file(wrapper_log) : "no wrapper log");

    const auto file = fs::perms::owner_read | fs::perms::owner_write;
    // `live stop` takes the pid file away with the wrapper.
    EXPECT_EQ(mode_of(psyche_wrapper_pid_file("t")), file);

    // The Spine and its Touch, each with its log.
    const Ran boot = in_project({"live", "boot-spine", "x"});
    ASSERT_EQ(boot.code, 0) << boot.err;
    const std::string head = "SPINE_STARTED: spine-x touch-x pid=";
    ASSERT_EQ(boot.out.rfind(head, 0), 0u) << boot.out;
    const auto spine = static_cast<std::uint32_t>(std::stoul(boot.out.substr(head.size())));
    reaper.track(spine);
    std::optional<std::uint32_t> touch;
    ASSERT_TRUE(testing::eventually(
        [&] {
            auto rec = read_info_json(info_file("touch-x"));
            touch = rec ? rec->pid.as_numeric() : std::nullopt;
            return touch && fs::exists(perch_dir("touch-x") / "touch.log");
        },
        30s));
    reaper.track(*touch);

    // Everything ended in order before the files are judged.
    EXPECT_EQ(in_project({"stop", "spine-x"}).code, 0);
    EXPECT_EQ(in_project({"live", "stop", "t"}).code, 0);
    EXPECT_TRUE(testing::eventually(
        [&] {
            return !platform::process_alive(spine) && !platform::process_alive(*touch) &&
                   !platform::process_alive(wrapper.pid);
        },
        30s));

    const auto folder = fs::perms::owner_all;
    for (const fs::path& p : {perch_dir("t"), perch_dir("t-psyche"), perch_dir("spine-x"),
                              perch_dir("touch-x"), psyche_dir()}) {
        EXPECT_EQ(mode_of(p), folder) << text(p);
    }
    for (const fs::path& p :
         {wrapper_log, ctx_md_path("t"), perch_dir("spine-x") / "spine.log",
          perch_dir("touch-x") / "touch.log", project / ".claude" / "LIVE_AGENT_IDS.json"}) {
        EXPECT_TRUE(fs::exists(p)) << text(p);
        EXPECT_EQ(mode_of(p), file) << text(p);
    }
    // Whatever else is there, ours or a child's (git keeps its objects read-only): nothing for
    // the group or others.
    const auto shared = fs::perms::group_all | fs::perms::others_all;
    for (const auto& entry : fs::recursive_directory_iterator(home())) {
        EXPECT_EQ(mode_of(entry.path()) & shared, fs::perms::none) << text(entry.path());
    }
}

TEST_F(PrivateFiles, AHomeAnotherUserOwnsIsRefused) {
    if (platform::is_windows()) GTEST_SKIP() << "Windows folders keep the rights of the profile";
    struct Case {
        const char* name;
        fs::path foreign;
    };
    const Case cases[] = {{"home", home()}, {"zarnery", z()}};
    for (const Case& c : cases) {
        fs::remove_all(home());
        fs::create_directories(z());
        fs::permissions(home(), fs::perms::owner_all);
        fs::permissions(z(), fs::perms::owner_all);
        if (!give_away(c.foreign)) GTEST_SKIP() << "only root can give a folder to another user";
        const Ran r = zarn({"list"});
        EXPECT_EQ(r.code, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_NE(r.err.find("zarn: " + text(c.foreign) + " is owned by another user; "),
                  std::string::npos)
            << c.name << ": " << r.err;
    }
}

TEST_F(PrivateFiles, AHomeOthersMayWriteIsRefusedWithTheFix) {
    if (platform::is_windows()) GTEST_SKIP() << "Windows folders keep the rights of the profile";
    struct Case {
        const char* name;
        bool on_zarnery;
        fs::perms mode;
        const char* who;
    };
    const Case cases[] = {
        {"group-writable home", false, fs::perms::owner_all | fs::perms::group_all, "its group"},
        {"world-writable home", false, fs::perms::all, "others"},
        {"zarnery others may write", true,
         fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec, "others"},
    };
    for (const Case& c : cases) {
        fs::remove_all(home());
        fs::create_directories(z());
        const fs::path target = c.on_zarnery ? z() : home();
        fs::permissions(target, c.mode);
        const Ran r = zarn({"send", "bob"}, "hi\n");
        EXPECT_EQ(r.code, 1) << c.name;
        EXPECT_EQ(r.err, "zarn: " + text(target) + " is writable by " + c.who +
                             "; run: chmod 700 " + text(target) + "\n")
            << c.name;
        EXPECT_FALSE(fs::exists(z() / "bob")) << c.name << ": nothing is stored in it";
    }
    // The fix it names is enough.
    fs::permissions(z(), fs::perms::owner_all);
    EXPECT_EQ(zarn({"send", "bob"}, "hi\n").code, 0);
}

TEST_F(PrivateFiles, AFifoInARecordsPlaceNeverHoldsACommand) {
    if (platform::is_windows()) GTEST_SKIP() << "no FIFOs on Windows";
    plant_fifo(z() / "alice" / "info.json");
    for (const Lines& args : {Lines{"list"}, Lines{"doctor"}, Lines{"setup", "alice"}}) {
        const Ran r = zarn(args);
        EXPECT_NE(r.code, 124) << args[0] << " waited on the FIFO";
        EXPECT_NE(r.code, -1) << args[0] << ": " << r.err;
    }
    const Ran doctor = zarn({"doctor"});
    EXPECT_NE(doctor.out.find("/alice/info.json is missing or unreadable; move it aside"),
              std::string::npos)
        << doctor.out;

    plant_fifo(home() / "pulses" / "carol.json");
    const Ran alarm = zarn({"new-alarm", "carol", "+5m", "--", "stretch"});
    EXPECT_NE(alarm.code, 124) << "new-alarm waited on the FIFO";
    EXPECT_NE(alarm.code, -1) << alarm.err;
    EXPECT_EQ(fs::symlink_status(home() / "pulses" / "carol.json").type(), fs::file_type::fifo)
        << "a pulse file that cannot be read must not be overwritten as if it were empty";
}

// The refusal is for our own files: a message file the user names may be a pipe on purpose.
TEST_F(PrivateFiles, AMessageFileTheUserNamesMayBeAPipe) {
    if (platform::is_windows()) GTEST_SKIP() << "no /dev/stdin on Windows";
    const Ran r =
        zarn({"new-alarm", "alice", "+5m", "--message-file", "/dev/stdin"}, "from a pipe\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(testing::read_file(home() / "pulses" / "alice.json").find("from a pipe"),
              std::string::npos);
}

TEST_F(PrivateFiles, AMessageForAPerchNotSetUpYetIsStoredAndNamed) {
    Ran sent = zarn({"send", "carol", "alice"}, "are you there?\n");
    EXPECT_EQ(sent.code, 0);
    EXPECT_EQ(sent.out, "");
    EXPECT_EQ(sent.err, "stored for carol: no perch of that name is set up yet\n");
    sent = zarn({"send", "--deferred", "carol", "alice"}, "later\n");
    EXPECT_EQ(sent.code, 0);
    EXPECT_EQ(sent.err, "stored for carol: no perch of that name is set up yet\n");

    // Not a problem for doctor, and nothing --fix could clear: a note with what waits there.
    for (const Lines& args : {Lines{"doctor"}, Lines{"doctor", "--fix"}}) {
        const Ran doctor = zarn(args);
        EXPECT_EQ(doctor.code, 0) << doctor.out;
        EXPECT_NE(doctor.out.find("note: perch carol: not set up yet; 2 message(s) waiting"),
                  std::string::npos)
            << doctor.out;
        EXPECT_EQ(doctor.out.find("PROBLEM"), std::string::npos) << doctor.out;
    }
    EXPECT_TRUE(fs::exists(z() / "carol" / "spool.db"));

    // Once set up, sending to it is as quiet as ever, and the messages still wait.
    ASSERT_EQ(zarn({"setup", "carol"}).code, 0);
    sent = zarn({"send", "carol", "alice"}, "now?\n");
    EXPECT_EQ(sent.code, 0);
    EXPECT_EQ(sent.err, "");
    const Ran doctor = zarn({"doctor"});
    EXPECT_NE(doctor.out.find("note: spool carol: 3 pending"), std::string::npos) << doctor.out;
}

}  // namespace private_files_e2e_test
}  // namespace zarn
