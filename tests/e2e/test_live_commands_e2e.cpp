// The small live commands through the built tool: pick-spec's document, stopping only a real
// wrapper, the listings, pulse-wait's three ways out, context-save's append, clear-psyche and
// reboot.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/live/psyche_context.h"
#include "common/live/wrapper_pid_file.h"
#include "common/messaging/pulses.h"
#include "common/messaging/spool.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/process_reaper.h"
#include "support/test_env.h"
#include "support/wine_start.h"
#include "support/wrapper_e2e.h"

namespace zarn {
namespace live_commands_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Ran;
using testing::read_file;
using testing::write_file;
using Lines = std::vector<std::string>;

// Stored in perch "t" and set as ZARN_SESSION_ID in the tests that need an own agent, so the
// commands find "t" by its session.
constexpr const char* SESSION = "0a1b2c3d-1111-2222-3333-444455556666";
// A multi-byte sequence that is expected in pick-spec's text. It is also placed in a context file
// to show bytes pass through unchanged.
const std::string EM = "\xE2\x80\x94";

// Keeps each line up to its first space, or the whole line when it has none, since substr up to
// npos takes the rest.
Lines first_words(const std::string& out) {
    Lines words;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) words.push_back(line.substr(0, line.find(' ')));
    return words;
}

class LiveCommandsE2E : public testing::ProjectTest {
  protected:
    // The starters the picker offers are named after the project's folder.
    std::string project_name() const override { return "repo"; }

    // Writes an info record with the given state and project history and a pid field holding the
    // text BUSY. The ready file is written only when `ready`; perches without it are the offline
    // ones in the listings below.
    void perch(const std::string& id, PerchState state, bool ready, Lines history = {},
               const std::string& session = "") {
        auto info = InfoJson::create(id, "listen", 1, session, state, std::nullopt, std::nullopt);
        info.pid = PidValue::text("BUSY");
        info.project_history = std::move(history);
        fs::create_directories(perch_dir(id));
        write_file(info_file(id), info.to_json());
        if (ready) write_file(ready_file(id), "");
    }

    // A process that is not this tool, which no command of ours may end.
    std::uint32_t stranger() {
        platform::SpawnSpec spec;
        spec.exe = testing::fake_exe("zarn_test_child");
        spec.args = {"sleep", "8000"};
        auto pid = testing::start_child(spec);
        EXPECT_TRUE(pid.ok());
        if (pid) reaper_->track(*pid);
        return pid ? *pid : 0;
    }
};

TEST_F(LiveCommandsE2E, PickSpecPrintsOneCompactDocument) {
    const Ran fresh = zarn({"live", "pick-spec"});
    EXPECT_EQ(fresh.code, 0) << fresh.err;
    // The output starts with the prompt-new document. Its only newline is the last byte, so the
    // whole document is one line.
    EXPECT_EQ(fresh.out.rfind(R"({"kind":"prompt-new","header":"Agent",)", 0), 0u) << fresh.out;
    EXPECT_NE(fresh.out.find(R"({"label":"repo-bug-handler","description":")"), std::string::npos);
    EXPECT_NE(fresh.out.find("- repo-runner " + EM + " starter: build/CI runs"), std::string::npos);
    EXPECT_EQ(fresh.out.find('\n'), fresh.out.size() - 1);

    // A cloned project can ship any history: an id that is no id is passed over, never used as
    // a perch path (which would stop the process).
    write_file(project_ / ".claude" / "LIVE_AGENT_IDS.json",
               R"({"version":2,"ids":[{"id":"../x","last_active":"2026-01-01T00:00:00Z"},)"
               R"({"id":"ok","last_active":"2026-01-01T00:00:00Z"}],"last_used":"ok"})");
    // The id "../x" is passed over, so the picker settles on "ok", the last_used entry.
    const Ran picked = zarn({"live", "pick-spec"});
    EXPECT_EQ(picked.code, 0) << picked.err;
    EXPECT_EQ(picked.out, "{\"kind\":\"auto\",\"id\":\"ok\"}\n");

    // An id outside [A-Za-z0-9_-]{1,64} is reported inside the document with exit 0, not as a
    // failure.
    const Ran bad = zarn({"live", "pick-spec", "--resolve", "../etc/passwd"});
    EXPECT_EQ(bad.code, 0) << bad.err;
    EXPECT_EQ(bad.out,
              R"({"kind":"resolve","name":"../etc/passwd","error":"invalid id: invalid agent_id )"
              R"('../etc/passwd': must match [A-Za-z0-9_-]{1,64}","in_this_repo_history":false,)"
              "\"live\":false,\"other_repos\":[]}\n");
    // "ok" is in this project's history but no perch exists for it, so live is false.
    const Ran known = zarn({"live", "pick-spec", "--resolve", "ok"});
    EXPECT_EQ(known.out,
              "{\"kind\":\"resolve\",\"name\":\"ok\",\"in_this_repo_history\":true,\"live\":false,"
              "\"other_repos\":[]}\n");
}

// The pid file is only a hint: whatever it names that is not this agent's running wrapper is
// left alone, while the psyche's `ready` still goes so a wrapper the file missed ends too.
TEST_F(LiveCommandsE2E, StopEndsNothingThePidFileMerelyNames) {
    // A real listener of another perch, tracked so that the reaper ends it if the test does not.
    const auto listener = testing::start_listener("u", tmp() / "u.out");
    ASSERT_TRUE(listener->pid());
    reaper_->track(*listener->pid());
    struct Case {
        const char* what;
        std::uint32_t pid;
    } cases[] = {{"a dead pid", testing::ended_pid()},
                 {"the test child", stranger()},
                 {"another perch's listener", *listener->pid()}};
    perch("t", PerchState::Live, true);
    for (const auto& c : cases) {
        perch("t-psyche", PerchState::Psyche, true);
        // For each case, the psyche's ready file is recreated and the pid file names that case's
        // process.
        ASSERT_TRUE(write_wrapper_pid("t", c.pid));
        if (platform::is_windows()) {
            // What a reuse looks like there: the file was written before that process began.
            const auto file = psyche_wrapper_pid_file("t");
            // Backdating the file by an hour makes it older than the named process's start, so the
            // pid reads as reused.
            fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
        }
        const Ran r = zarn({"live", "stop", "t"});
        EXPECT_EQ(r.code, 0) << c.what << r.err;
        EXPECT_EQ(r.out, "NOT_RUNNING: t\n") << c.what;
        EXPECT_FALSE(fs::exists(ready_file("t-psyche"))) << c.what;
        // cases[0] is the dead pid, so there is nothing to check for it. The stranger and the
        // listener must survive the stop.
        if (c.pid != cases[0].pid) {
            EXPECT_TRUE(platform::process_alive(c.pid)) << c.what;
        }
    }
    // Self's perch is Self's session's to end.
    EXPECT_TRUE(fs::exists(ready_file("t")));
    // The other perch's listener still answers, so stop left it running.
    EXPECT_TRUE(testing::wait_for_listener("u", 5s).has_value());
}

TEST_F(LiveCommandsE2E, StopTargetsAndUsage) {
    const Ran both = zarn({"live", "stop", "t", "--all"});
    // An id together with --all is a usage error: exit 64, with nothing printed.
    EXPECT_EQ(both.code, 64);
    EXPECT_EQ(both.out, "");

    const Ran none = zarn({"live", "stop", "--all"});
    EXPECT_EQ(none.code, 0) << none.err;
    EXPECT_EQ(none.out, "No live agents to stop.\n");

    // Without an id and without a perch of its own, the caller stops nothing at all.
    ASSERT_TRUE(write_wrapper_pid("a", testing::ended_pid()));
    perch("b-psyche", PerchState::Psyche, true);
    // With no id and no own perch, stop ends nothing. It exits 1 with NO_SELF, and b-psyche keeps
    // its ready file.
    const Ran no_self = zarn({"live", "stop"});
    EXPECT_EQ(no_self.code, 1);
    EXPECT_NE(no_self.err.find("NO_SELF:"), std::string::npos) << no_self.err;
    EXPECT_TRUE(fs::exists(ready_file("b-psyche")));

    const Ran invalid = zarn({"live", "stop", "a.b"});
    EXPECT_EQ(invalid.code, 1);
    EXPECT_NE(invalid.err.find("invalid agent_id 'a.b'"), std::string::npos) << invalid.err;

    const Ran all = zarn({"live", "stop", "--all"});
    EXPECT_EQ(all.code, 0) << all.err;
    // --all finds a from its pid file alone and b from its psyche perch. It removes the psyche's
    // ready file but keeps its record.
    EXPECT_EQ(all.out, "NOT_RUNNING: a\nNOT_RUNNING: b\n");
    EXPECT_FALSE(fs::exists(ready_file("b-psyche")));
    EXPECT_TRUE(fs::exists(info_file("b-psyche")));
}

TEST_F(LiveCommandsE2E, ListShowsLiveAgentsOfThisRepositoryWithTheirPsyche) {
    const auto git = platform::find_program("git");
    if (!git) GTEST_SKIP() << "no git on PATH";
    // A git repository whose origin remote has a name different from the folder's name, "repo".
    for (const Lines& args : {Lines{"init", "-q", platform::path_to_utf8(project_)},
                              Lines{"-C", platform::path_to_utf8(project_), "remote", "add",
                                    "origin", "https://example.com/org/remote-name.git"}}) {
        platform::SpawnSpec spec;
        spec.exe = *git;
        spec.args = args;
        auto r = testing::run_child(spec, std::nullopt);
        ASSERT_TRUE(r.ok() && r->exit_code == 0);
    }
    EXPECT_EQ(zarn({"live", "list"}).out, "No live agents.\n");
    perch("a", PerchState::Live, true, {"remote-name"});
    perch("b", PerchState::Live, true, {"elsewhere"});
    perch("c", PerchState::Listener, true, {"repo"});
    perch("d", PerchState::Live, false, {"repo"});
    ASSERT_TRUE(write_wrapper_pid("a", testing::ended_pid()));

    // Without flags, every ready Live perch shows whatever its history, as b with "elsewhere"
    // does; c is a Listener and d is not ready. --here keeps perches whose history names this
    // repository. That counts the remote's name (a) and the folder's name (d, shown once --all
    // admits offline perches).
    struct Case {
        Lines flags;
        Lines shown;
    } cases[] = {{{}, {"a", "b"}},
                 {{"--here"}, {"a"}},
                 {{"--all", "--here"}, {"a", "d"}},
                 {{"--offline", "--here"}, {"d"}}};
    for (const auto& c : cases) {
        Lines args{"live", "list"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const Ran r = zarn(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(first_words(r.out), c.shown) << r.out;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            // a's pid file names an ended process, so even a's psyche reads as stopped.
            EXPECT_TRUE(line.ends_with("  psyche=stopped")) << line;
        }
    }
    // --all and --offline together are a usage error.
    EXPECT_EQ(zarn({"live", "list", "--all", "--offline"}).code, 64);

    EXPECT_EQ(zarn({"live", "list-psyches"}).out, "No psyche perches.\n");
    perch("a-psyche", PerchState::Psyche, true);
    const Ran psyches = zarn({"live", "list-psyches"});
    EXPECT_EQ(first_words(psyches.out), Lines{"a-psyche"});
    // Psyche perches are listed separately, each with its wrapper's state.
    EXPECT_TRUE(psyches.out.ends_with("  wrapper=stopped\n")) << psyches.out;
}

TEST_F(LiveCommandsE2E, PulseWaitReturnsForAMessageOrADuePulseElseAtTheEnd) {
    using Clock = std::chrono::steady_clock;
    // Runs pulse-wait and measures how long it took.
    auto timed = [&](const std::string& seconds) {
        const auto start = Clock::now();
        Ran r = zarn({"live", "pulse-wait", seconds});
        return std::make_pair(r, Clock::now() - start);
    };
    // Nobody's own agent: the wait just lasts.
    auto [alone, alone_took] = timed("1");
    EXPECT_EQ(alone.out, "TIMEOUT:\n");
    EXPECT_GE(alone_took, 1s);

    platform::env_set("ZARN_SESSION_ID", SESSION);
    perch("t", PerchState::Live, true, {}, SESSION);
    auto [quiet, quiet_took] = timed("2");
    EXPECT_EQ(quiet.code, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "TIMEOUT: t\n");
    EXPECT_GE(quiet_took, 2s);

    // Deferred rows are the hooks' business and do not end the wait.
    ASSERT_TRUE(spool_message_deferred("t", "x", "later", zarnery_dir()));
    ASSERT_TRUE(write_back(pulse_file("t"), {{platform::now_unix() + 1, "soon"}}));
    auto [pulse, pulse_took] = timed("60");
    EXPECT_EQ(pulse.out, "PULSE_DUE: t\n") << pulse.err;
    EXPECT_LT(pulse_took, 30s);

    ASSERT_TRUE(write_back(pulse_file("t"), {}));
    // The wait is started first, then a plain message is spooled, and the waiting command reports
    // it within 30 seconds.
    auto pending = testing::run_zarn_async({"live", "pulse-wait", "60"}, std::nullopt, project_);
    ASSERT_TRUE(spool_message("t", "x", "now", zarnery_dir()));
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(pending.get().out, "MESSAGE_WAITING: t\n");
}

TEST_F(LiveCommandsE2E, ContextSaveAppendsASectionAndRefusesAnEmptyOne) {
    // CRLF, a multi-byte sequence and trailing spaces, all of which must survive byte for byte
    // ahead of the new section.
    const std::string before = "# Memory\r\n\nkeep " + EM + " exactly  ";
    write_file(ctx_md_path("t"), before);
    // The words are joined with single spaces and trimmed, so "  did", "the", "thing\n" become
    // "did the thing".
    const Ran saved = zarn({"live", "context-save", "t", "  did", "the", "thing\n"});
    EXPECT_EQ(saved.code, 0) << saved.err;
    EXPECT_EQ(saved.out, "CONTEXT_SAVED: t\n");
    const std::string after = read_file(ctx_md_path("t"));
    ASSERT_EQ(after.substr(0, before.size()), before);
    // The appended text is a newline, a heading holding a timestamp with its UTC offset, the
    // summary and a final newline, with nothing else added.
    const std::regex section(
        R"(\n## Context Save \(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d\)\ndid the thing\n)");
    EXPECT_TRUE(std::regex_match(after.substr(before.size()), section)) << after;

    // No words and whitespace-only words both fail with EMPTY_SUMMARY and leave the file as it
    // was.
    for (const Lines& words : {Lines{}, Lines{" ", "\t"}}) {
        Lines args{"live", "context-save", "t"};
        args.insert(args.end(), words.begin(), words.end());
        const Ran empty = zarn(args);
        EXPECT_EQ(empty.code, 1);
        EXPECT_EQ(empty.out, "");
        EXPECT_NE(empty.err.find("EMPTY_SUMMARY: t"), std::string::npos) << empty.err;
    }
    EXPECT_EQ(read_file(ctx_md_path("t")), after);

    // A first save creates the file with the section alone.
    EXPECT_EQ(zarn({"live", "context-save", "u", "first"}).code, 0);
    EXPECT_EQ(read_file(ctx_md_path("u")).rfind("\n## Context Save (", 0), 0u);
    // An id that is not a valid agent id is refused with exit 1.
    EXPECT_EQ(zarn({"live", "context-save", "../u", "x"}).code, 1);
}

TEST_F(LiveCommandsE2E, ClearPsycheAndRebootTakeTheGivenOrOwnAgent) {
    // Without an id or an own perch, neither command has an agent to act on.
    for (const Lines& args : {Lines{"live", "clear-psyche"}, Lines{"reboot"}}) {
        const Ran r = zarn(args);
        EXPECT_EQ(r.code, 1) << args.back();
        EXPECT_NE(r.err.find("NO_SELF:"), std::string::npos) << r.err;
    }
    perch("t-psyche", PerchState::Psyche, true);
    write_file(perch_dir("t-psyche") / "wrapper-state.json", "{}");
    ASSERT_TRUE(write_wrapper_pid("t", testing::ended_pid()));
    // Clearing removes the wrapper pid file and wrapper-state.json but keeps the psyche's info
    // record.
    const Ran cleared = zarn({"live", "clear-psyche", "t"});
    EXPECT_EQ(cleared.code, 0) << cleared.err;
    EXPECT_EQ(cleared.out, "CLEARED: t-psyche\n");
    EXPECT_FALSE(fs::exists(psyche_wrapper_pid_file("t")));
    EXPECT_FALSE(fs::exists(perch_dir("t-psyche") / "wrapper-state.json"));
    EXPECT_TRUE(fs::exists(info_file("t-psyche")));

    platform::env_set("ZARN_SESSION_ID", SESSION);
    perch("t", PerchState::Live, true, {}, SESSION);
    // With a session-bound perch "t", reboot takes it as its own agent. It starts a wrapper,
    // reports its pid and a 1200-second period, and marks t as last used in the project history.
    const Ran rebooted = zarn({"reboot"});
    EXPECT_EQ(rebooted.code, 0) << rebooted.err;
    EXPECT_EQ(rebooted.out.rfind("REVIVED: t pid=", 0), 0u) << rebooted.out;
    EXPECT_NE(rebooted.out.find("period=1200s"), std::string::npos) << rebooted.out;
    const auto wrapper = read_wrapper_pid("t");
    ASSERT_EQ(wrapper.state, PidFileState::Pid);
    // The started wrapper is handed to the reaper so that it ends with the test.
    reaper_->track(wrapper.pid);
    EXPECT_NE(read_file(project_ / ".claude" / "LIVE_AGENT_IDS.json").find("\"last_used\": \"t\""),
              std::string::npos);
}

}  // namespace live_commands_e2e_test
}  // namespace zarn
