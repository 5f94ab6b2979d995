/*
 * End-to-end tests of the perch commands (setup, list, list-working, whoami, stop, doctor): each
 * runs the built tool as a child process inside a temporary home and checks its exit code and
 * output, then the records, ready markers, spools and registry rows it leaves. The fixture plants
 * state directly with make_perch, spool_message and registry rows, so a test can set up cases that
 * setup alone would never produce. Sleeping child processes stand in for listeners and Claude Code
 * processes; started_ collects them and TearDown ends them. State is read back through the library
 * readers (read_info_json, peek_spool_counts, read_registry_rows, peek_all) rather than by parsing
 * output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/messaging/sqlite.h"
#include "common/process/process_lookup.h"
#include "common/session/perch_creation.h"
#include "common/session/recorded_start.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "support/e2e.h"
#include "support/leftovers.h"
#include "support/test_env.h"
#include "support/wine_start.h"
#include "util/net_address.h"

namespace zarn {
namespace perch_commands_e2e_test {

using testing::read_file;
using testing::write_file;
using Lines = std::vector<std::string>;

using Outcome = testing::Ran;
using testing::eventually;

// Keeps each line's text up to its first space, so a listing line "busy  live  online ..." gives
// "busy". A line with no space is kept whole, because find gives npos and substr then runs to the
// end; the "No" that --here expects is the first word of such a message. Empty output gives an
// empty list.
Lines first_words(const std::string& out) {
    Lines words;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) words.push_back(line.substr(0, line.find(' ')));
    return words;
}

// Polls for up to ten seconds and returns true as soon as the pid no longer names a live process,
// or false on timeout.
bool wait_until_dead(std::uint32_t pid) {
    return eventually([&] { return !platform::process_alive(pid); }, std::chrono::seconds(10));
}

class PerchCommands : public testing::HomeTest {
  protected:
    // The sleepers are the test's own children: ended here whatever their program (the tool's
    // guarded end accepts only the tool's own), and only while each pid still names the one
    // started.
    void TearDown() override {
        // gtest runs TearDown even after a failed ASSERT has left the test body early, so no
        // sleeper outlives its test.
        for (const auto& p : started_) testing::end_found(p);
    }

    Outcome run_program(const fs::path& exe, const Lines& args,
                        const std::optional<fs::path>& cwd = std::nullopt,
                        const std::optional<std::string>& input = std::nullopt) {
        Outcome r = testing::run_program(exe, args, input, cwd);
        // A launch that never happened would otherwise look like the tool's own exit code, so
        // standard error beginning "spawn failed: " fails the test here.
        EXPECT_FALSE(r.err.starts_with("spawn failed: ")) << r.err;
        return r;
    }
    Outcome run_zarn(const Lines& args, const std::optional<fs::path>& cwd = std::nullopt) {
        // The working directory matters: setup records it as cwd and project history, and list
        // --here filters by it.
        return run_program(testing::zarn_exe(), args, cwd);
    }
    Outcome send(const std::string& target, const std::string& body) {
        // The body goes in on standard input with sender "tester", which is why drained events
        // read from="tester".
        return run_program(testing::zarn_exe(), {"send", target, "tester"}, std::nullopt, body);
    }
    // The tool's path as text, handed to claude_shim as the command it runs beneath itself.
    std::string exe_text() { return platform::path_to_utf8(testing::zarn_exe()); }

    void make_perch(const std::string& id, PidValue pid, bool ready,
                    PerchState state = PerchState::Listener, const Lines& history = {},
                    std::optional<std::string> parent_id = std::nullopt) {
        // The record starts as mode "listen" with session "sid-<id>"; pid, history and parent are
        // set afterwards so a test can plant any of them.
        InfoJson info =
            InfoJson::create(id, "listen", 0, "sid-" + id, state, std::nullopt, std::nullopt);
        info.pid = std::move(pid);
        info.project_history = history;
        info.parent_id = std::move(parent_id);
        // The perch folder must exist before its info file can be written into it.
        fs::create_directories(perch_dir(id));
        // In a void helper a failed ASSERT returns only from make_perch, not from the test, so the
        // test goes on running without this record.
        ASSERT_TRUE(write_info_json(info_file(id), info).ok());
        // Only a perch with this marker counts as online; "down" in ListModesAndTheHereFilter is
        // planted without it and lists only under --all or --offline.
        if (ready) write_file(ready_file(id), "");
    }

    // A long-running process that is not this tool, or (`as_zarn`) one whose executable is named
    // like this tool, so that the guarded ending accepts it.
    std::uint32_t start_sleeper(bool as_zarn) {
        fs::path exe = testing::fake_exe("zarn_test_child");
        if (as_zarn) {
            const fs::path copy = tmp() / "bin" / testing::zarn_exe().filename();
            fs::create_directories(copy.parent_path());
            // Each call overwrites the same copy under tmp/bin, which is harmless because every
            // copy is the same fake program.
            fs::copy_file(exe, copy, fs::copy_options::overwrite_existing);
            exe = copy;
        }
        const auto child = testing::start_sleeping_child(exe);
        // A failed start records nothing for TearDown and returns 0, which the checks on that pid
        // then catch.
        if (!child) return 0;
        started_.push_back(*child);
        return child->pid;
    }

    Lines registry_ids() {
        Lines ids;
        // An unreadable registry yields no ids rather than an error; ids come back in the order
        // the reader gives.
        auto rows = read_registry_rows(zarnery_dir());
        if (rows) {
            for (const auto& row : *rows) ids.push_back(row.id);
        }
        return ids;
    }

    std::vector<testing::FoundProcess> started_;
};

TEST_F(PerchCommands, SetupWritesAReadyRecordNamingNoProcess) {
    const fs::path proj = tmp() / "proj";
    fs::create_directories(proj);
    // Run from proj, so the record's history is the folder's last component "proj" and its cwd is
    // proj with forward slashes.
    Outcome r = run_zarn({"setup", "alpha"}, proj);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "alpha\n");
    auto info = read_info_json(info_file("alpha"));
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->zarn_id, "alpha");
    EXPECT_EQ(info->mode, "listen");
    EXPECT_EQ(info->pid, PidValue::text("BUSY"));
    EXPECT_EQ(info->state, PerchState::Listener);
    EXPECT_EQ(info->project_history, Lines{"proj"});
    EXPECT_EQ(info->cwd, to_forward_slash(proj));
    EXPECT_FALSE(info->session_id.empty());
    EXPECT_TRUE(fs::exists(ready_file("alpha")));

    // A second argument becomes the perch's mode.
    EXPECT_EQ(run_zarn({"setup", "beta", "capsule-mode"}).code, 0);
    EXPECT_EQ(read_info_json(info_file("beta"))->mode, "capsule-mode");

    // The dot falls outside [A-Za-z0-9_-], so setup exits 1 with the one-line message and writes
    // nothing.
    r = run_zarn({"setup", "bad.id"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "invalid agent_id 'bad.id': must match [A-Za-z0-9_-]{1,64}\n");
    EXPECT_FALSE(fs::exists(zarnery_dir() / "bad.id"));
}

TEST_F(PerchCommands, SetupNeverDowngradesARunningPerch) {
    const std::uint32_t own = platform::current_pid();
    // A perch that is running: this test process's own pid, state Live, history {"old-repo"}, and
    // no ready marker.
    make_perch("live1", PidValue::numeric(own), false, PerchState::Live, {"old-repo"});
    // The same session setting its perch up again.
    const std::string session = "6a7b8c9d-1111-4222-8333-944455556666";
    auto planted = read_info_json(info_file("live1"));
    ASSERT_TRUE(planted.ok());
    planted->session_id = session;
    ASSERT_TRUE(write_info_json(info_file("live1"), *planted).ok());
    // Exported so the child inherits it; the matching session id is what makes this the same
    // session setting up again.
    platform::env_set("ZARN_SESSION_ID", session);
    const fs::path proj = tmp() / "newrepo";
    fs::create_directories(proj);
    // From newrepo with mode "other-mode": pid, state, mode and session must all survive; only
    // history grows and the ready marker appears.
    ASSERT_EQ(run_zarn({"setup", "live1", "other-mode"}, proj).code, 0);
    auto info = read_info_json(info_file("live1"));
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->pid, PidValue::numeric(own));
    EXPECT_EQ(info->state, PerchState::Live);
    EXPECT_EQ(info->mode, "listen");
    EXPECT_EQ(info->session_id, session);
    // History keeps its order and gains the new folder's last component at the end.
    EXPECT_EQ(info->project_history, (Lines{"old-repo", "newrepo"}));
    EXPECT_TRUE(fs::exists(ready_file("live1")));

    // A record we cannot read is left alone rather than replaced.
    write_file(info_file("torn"), "{\"zarn_id\":");
    // Truncated JSON: setup exits 1 and the file keeps its exact bytes.
    EXPECT_EQ(run_zarn({"setup", "torn"}).code, 1);
    EXPECT_EQ(read_file(info_file("torn")), "{\"zarn_id\":");
}

// A name another session holds: refused while that session runs, taken over once it has
// ended (its waiting messages and mode stay; folder and history become the caller's), and the
// caller's own name stays its own.
// The recorded processes count only while they are the ones recorded: a listener whose start
// the perch's side file gives, a session process not started after the record was made. A pid
// now held by a younger process is a session that has ended, also when the younger process is
// the caller's own Claude Code process.
TEST_F(PerchCommands, SetupOfAHeldName) {
    const std::string caller = "5e6f7a8b-1111-4222-8333-944455556666";
    platform::env_set("ZARN_SESSION_ID", caller);
    // The process that setup takes for the caller's Claude Code process, as a setup records it.
    ASSERT_EQ(run_zarn({"setup", "probe"}).code, 0);
    const auto probe = read_info_json(info_file("probe"));
    ASSERT_TRUE(probe.ok() && probe->parent_pid);
    const std::uint32_t callers_claude = *probe->parent_pid;
    fs::remove_all(perch_dir("probe"));

    // A fixed timestamp, echoed verbatim in the messages the first two cases expect; with it,
    // whether the recorded parent still runs decides between "held" and "left".
    const std::string unreadable_started = "2026-01-02T03:04:05Z";
    // A `started` the record can be judged by: `offset` seconds after `pid` started.
    auto started_beside = [](std::uint32_t pid, std::int64_t offset) {
        // The record's started is set offset seconds after the pid's real start. With the process
        // started at T, +60 gives T+60, a record made while it ran, so the holder still runs; -60
        // gives T-60, a record older than the process, so the pid has been reused and the session
        // has ended.
        const auto began = platform::process_started_unix(pid);
        EXPECT_TRUE(began) << pid;
        // value_or(0) keeps the case running after a failed read; the EXPECT above reports it.
        return platform::format_timestamp_at(began.value_or(0) + offset);
    };
    enum class Holder { Running, Ended, Caller };
    struct Case {
        const char* id;
        Holder holder;  // what the record really is
        std::function<std::uint32_t()> parent;
        std::function<PidValue(const fs::path& dir)> listener;
        std::function<std::string(std::uint32_t parent)> started;
        std::string err_part;  // empty: nothing on standard error
    };
    // BUSY names no process, so in the cases that use it only the parent and started decide the
    // outcome.
    const auto busy = [](const fs::path&) { return PidValue::text("BUSY"); };
    const auto unreadable = [&](std::uint32_t) { return unreadable_started; };
    const auto sleeper = [&] { return start_sleeper(false); };
    const auto ended = [&] { return testing::ended_pid(); };
    const std::string refused = "belongs to another running session";
    const std::string taken = "belonged to a session that has ended";
    // Each case changes one piece of evidence: whether the parent lives, whether started comes
    // before or after the parent's start, whether a side file's recorded start matches the
    // listener, or whether the session id is already the caller's, as in "mine", which succeeds
    // with nothing on standard error.
    const Case cases[] = {
        {"held", Holder::Running, sleeper, busy, unreadable,
         "belongs to another running session (folder /work/held, started 2026-01-02T03:04:05Z); "
         "choose another name"},
        {"left", Holder::Ended, ended, busy, unreadable,
         "left belonged to a session that has ended (folder /work/left, started "
         "2026-01-02T03:04:05Z); taken over: it is this session's perch now"},
        {"mine", Holder::Caller, ended, busy, unreadable, ""},
        {"held-since", Holder::Running, sleeper, busy,
         [&](std::uint32_t p) { return started_beside(p, 60); }, refused},
        {"reused-parent", Holder::Ended, sleeper, busy,
         [&](std::uint32_t p) { return started_beside(p, -60); }, taken},
        {"reused-by-caller", Holder::Ended, [&] { return callers_claude; }, busy,
         [&](std::uint32_t p) { return started_beside(p, -60); }, taken},
        {"listening", Holder::Running, ended,
         [&](const fs::path& dir) {
             const std::uint32_t pid = start_sleeper(false);
             // The side file gives the listener's exact start, so the pid is still the recorded
             // listener and the name is refused.
             write_recorded_start(dir, pid, platform::process_start_time(pid).value_or(0));
             return PidValue::numeric(pid);
         },
         unreadable, refused},
        {"reused-listener", Holder::Ended, ended,
         [&](const fs::path& dir) {
             const std::uint32_t pid = start_sleeper(false);
             // One unit off from the real start: the pid no longer names the recorded listener, so
             // the session counts as ended and the name is taken.
             write_recorded_start(dir, pid, platform::process_start_time(pid).value_or(0) + 1);
             return PidValue::numeric(pid);
         },
         unreadable, taken},
    };
    const fs::path proj = tmp() / "callers-project";
    fs::create_directories(proj);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Both a taken-over perch and one already in the caller's session end up belonging to the
        // caller.
        const bool caller_owns = c.holder != Holder::Running;
        const std::string holder_session = c.holder == Holder::Caller ? caller : "sid-holder";
        const std::uint32_t parent = c.parent();
        fs::create_directories(perch_dir(c.id));
        // Mode "capsule" and folder /work/<id> are planted so the test can see which fields a
        // takeover replaces and which it keeps.
        InfoJson info = InfoJson::create(c.id, "capsule", 0, holder_session, PerchState::Listener,
                                         parent, std::string("/work/") + c.id);
        info.pid = c.listener(perch_dir(c.id));
        info.started = c.started(parent);
        info.project_history = {"old-repo"};
        ASSERT_TRUE(write_info_json(info_file(c.id), info).ok());
        // Sent before setup, so the check below shows a waiting message outliving both refusal and
        // takeover.
        ASSERT_EQ(send(c.id, "waiting for " + std::string(c.id)).code, 0);

        const Outcome r = run_zarn({"setup", c.id}, proj);
        const int code = c.holder == Holder::Running ? 1 : 0;
        EXPECT_EQ(r.code, code) << r.err;
        EXPECT_EQ(r.out, code == 0 ? std::string(c.id) + "\n" : "");
        if (c.err_part.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
            // Whatever the outcome, the explanation is exactly one line.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        if (c.holder == Holder::Ended) {
            EXPECT_NE(r.err.find("; taken over: it is this session's perch now\n"),
                      std::string::npos)
                << r.err;
        }
        auto after = read_info_json(info_file(c.id));
        ASSERT_TRUE(after.ok());
        // The hooks find the session's perch by its session id: a taken perch must name it.
        EXPECT_EQ(after->session_id, caller_owns ? caller : holder_session);
        EXPECT_EQ(after->mode, "capsule");
        // The listener pid is never rewritten by setup, whoever ends up holding the name.
        EXPECT_EQ(after->pid, info.pid);
        if (c.holder == Holder::Ended) {
            // Taken now: the caller's Claude Code process with its start beside the record, so
            // the next session to ask judges the new holder as running, and the caller's folder
            // and repositories rather than the ended session's.
            EXPECT_EQ(after->parent_pid, callers_claude);
            EXPECT_NE(after->started, info.started);
            EXPECT_EQ(recorded_client(perch_dir(c.id), *after), RecordedClient::Running);
            EXPECT_EQ(after->cwd, to_forward_slash(proj));
            EXPECT_EQ(after->project_history, Lines{"callers-project"});
        } else {
            EXPECT_EQ(after->parent_pid, parent);
            EXPECT_EQ(after->started, info.started);
            EXPECT_EQ(after->cwd, std::string("/work/") + c.id);
            EXPECT_EQ(after->project_history.front(), "old-repo");
        }
        // whoami names the perch exactly when the caller owns it; a refused name leaves whoami not
        // naming it.
        const Outcome who = run_zarn({"whoami"});
        EXPECT_EQ(who.out == std::string(c.id) + "\n", caller_owns) << who.out;
        // The message that waited for the name still waits, for whoever holds it.
        auto rows = peek_all(c.id, zarnery_dir());
        ASSERT_TRUE(rows.ok());
        EXPECT_EQ(rows->size(), 1u);
        // Only one of these perches may be the caller's at a time for whoami to name it.
        if (caller_owns) {
            ASSERT_EQ(run_zarn({"stop", c.id}).code, 0);
        }
        fs::remove(ready_file(c.id));
    }
}

TEST_F(PerchCommands, ListModesAndTheHereFilter) {
    // 64 'p's plus "-psyche" is longer than setup's 64-character limit; planted directly, list
    // still shows it.
    const std::string psyche = std::string(64, 'p') + "-psyche";
    make_perch("up", PidValue::numeric(platform::current_pid()), true, PerchState::Listener,
               {"proj"});
    make_perch("busy", PidValue::text("BUSY"), true);
    make_perch("gone", PidValue::numeric(testing::ended_pid()), true);
    make_perch("down", PidValue::numeric(platform::current_pid()), false, PerchState::Listener,
               {"elsewhere", "proj"});
    make_perch(psyche, PidValue::text("BUSY"), true, PerchState::Psyche);
    // An unreadable record shows up in no listing below.
    write_file(info_file("broken"), "{");
    const fs::path proj = tmp() / "proj";
    fs::create_directories(proj);
    const fs::path unrelated = tmp() / "unrelated";
    fs::create_directories(unrelated);

    struct Case {
        Lines args;
        fs::path cwd;
        Lines want;
    };
    // Each want list is in id order. Plain list shows ready perches with a live or BUSY pid, so
    // "gone" (ready, ended pid) and "down" (no marker) appear only under --all or --offline.
    // --here keeps perches whose history holds the current folder's name: "up" has {"proj"},
    // "down" has {"elsewhere","proj"}.
    const std::vector<Case> cases = {
        {{"list"}, tmp(), {"busy", psyche, "up"}},
        {{"list", "--all"}, tmp(), {"busy", "down", "gone", psyche, "up"}},
        {{"list", "--offline"}, tmp(), {"down", "gone"}},
        {{"list", "--here"}, proj, {"up"}},
        {{"list", "--here", "--all"}, proj, {"down", "up"}},
        {{"list", "--here", "--offline"}, proj, {"down"}},
        {{"list", "--here", "--all"}, unrelated, {"No"}},
    };
    for (const auto& c : cases) {
        Outcome r = run_zarn(c.args, c.cwd);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(first_words(r.out), c.want) << r.out;
    }
    // --all and --offline cannot be combined: exit 64 and nothing on standard output.
    Outcome both = run_zarn({"list", "--all", "--offline"});
    EXPECT_EQ(both.code, 64);
    EXPECT_EQ(both.out, "");
}

TEST_F(PerchCommands, ListLineShowsStateLivenessPidAgeAndNonDeferredPending) {
    make_perch("busy", PidValue::text("BUSY"), true, PerchState::Live);
    make_perch("quiet", PidValue::text("BUSY"), true);
    ASSERT_TRUE(spool_message("busy", "x", "one", zarnery_dir()).ok());
    // An empty sender still counts; of the three messages only the deferred one is left out, so
    // busy shows pending=2.
    ASSERT_TRUE(spool_message("busy", "", "two", zarnery_dir()).ok());
    ASSERT_TRUE(spool_message_deferred("busy", "x", "later", zarnery_dir()).ok());
    Outcome r = run_zarn({"list"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The records were written a moment ago; a slow run may see a few seconds pass.
    const std::regex want(
        "busy  live  online  pid=BUSY  started [0-9]s ago  pending=2  \\(no listener\\)\n"
        "quiet  listener  online  pid=BUSY  started [0-9]s ago  pending=-  \\(no listener\\)\n");
    EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;
    // Listing reads spools only where they exist and never makes one.
    EXPECT_FALSE(fs::exists(perch_dir("quiet") / "spool.db"));
}

TEST_F(PerchCommands, ListWorkingTakesEitherMarkerAndTheParent) {
    const auto own = PidValue::numeric(platform::current_pid());
    // Either marker lists a ready perch: state Working ("bar") or an id like "foo-w1". "baz-w2"
    // has both but no ready marker, and "qux" has neither.
    make_perch("foo-w1", own, true, PerchState::Listener, {}, "boss");
    make_perch("bar", own, true, PerchState::Working, {}, "other");
    make_perch("baz-w2", own, false, PerchState::Working, {}, "boss");
    make_perch("qux", own, true, PerchState::Listener, {}, "boss");
    EXPECT_EQ(first_words(run_zarn({"list-working"}).out), (Lines{"bar", "foo-w1"}));
    EXPECT_EQ(first_words(run_zarn({"list-working", "boss"}).out), (Lines{"foo-w1"}));
    // A parent argument must itself be a valid id; "../boss" is refused with exit 1.
    EXPECT_EQ(run_zarn({"list-working", "../boss"}).code, 1);
}

TEST_F(PerchCommands, WhoamiBySessionAndThroughAClaudeParent) {
    const std::string session = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    platform::env_set("ZARN_SESSION_ID", session);
    ASSERT_EQ(run_zarn({"setup", "by-session"}).code, 0);
    EXPECT_EQ(read_info_json(info_file("by-session"))->session_id, session);
    EXPECT_EQ(run_zarn({"whoami"}).out, "by-session\n");

    // Without a session id: the perch whose record names the Claude Code process we run under.
    platform::env_unset("ZARN_SESSION_ID");
    // Both commands run beneath one shim process, so the parent that setup records is the parent
    // whoami then looks for, and both print "by-parent".
    Outcome r = run_program(testing::fake_exe("claude_shim"),
                            {exe_text(), "setup", "by-parent", "--then", exe_text(), "whoami"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "by-parent\nby-parent\n");

    // A different Claude Code process owns neither perch.
    r = run_program(testing::fake_exe("claude_shim"), {exe_text(), "whoami"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
}

TEST_F(PerchCommands, StopKeepsTheRecordAndSpoolAndEndsOnlyThisTool) {
    const std::uint32_t stranger = start_sleeper(false);
    make_perch("s1", PidValue::numeric(stranger), true);
    ASSERT_TRUE(spool_message("s1", "me", "kept", zarnery_dir()).ok());
    write_file(perch_dir("s1") / ".has-messages", "");
    // The registry row names the stranger's pid at an address that refuses connections.
    testing::add_registry_row("s1", testing::refused_address(), stranger);

    Outcome r = run_zarn({"stop", "s1"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Not the listener that recorded itself there: reported as gone, and left running.
    EXPECT_EQ(r.out, "s1: listener process " + std::to_string(stranger) +
                         " is already gone\ns1: stopped\n");
    EXPECT_TRUE(platform::process_alive(stranger));
    EXPECT_TRUE(read_info_json(info_file("s1")).ok());
    EXPECT_FALSE(fs::exists(ready_file("s1")));
    EXPECT_FALSE(fs::exists(perch_dir("s1") / ".has-messages"));
    // Stopping clears the ready and .has-messages markers but keeps the record and the one pending
    // message.
    EXPECT_EQ(peek_spool_counts(perch_dir("s1") / "spool.db")->pending, 1);
    EXPECT_EQ(registry_ids(), Lines{"s1"});  // it does not name a process we ended

    // A process of ours that recorded itself there (its start time beside the record) is ended,
    // and its row goes with it; other rows stay.
    const std::uint32_t listener = start_sleeper(true);
    make_perch("s2", PidValue::numeric(listener), true);
    const auto started = platform::process_start_time(listener);
    ASSERT_TRUE(started.has_value());
    // The side file holds the sleeper's real start, and its program is named like this tool, so
    // stop accepts it as the listener and ends it.
    write_recorded_start(perch_dir("s2"), listener, *started);
    testing::add_registry_row("s2", testing::refused_address(), listener);
    r = run_zarn({"stop", "s2"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(wait_until_dead(listener)) << r.out;
    EXPECT_EQ(registry_ids(), Lines{"s1"});
    EXPECT_FALSE(fs::exists(ready_file("s2")));

    // An unknown id exits 1, and so does a bare stop outside any Claude Code process.
    EXPECT_EQ(run_zarn({"stop", "nobody"}).code, 1);
    Outcome none = run_zarn({"stop"});
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.err, "");
}

TEST_F(PerchCommands, StopAllLeavesServicePerchesAndOfflineOnesAlone) {
    make_perch("a", PidValue::text("BUSY"), true);
    make_perch("b", PidValue::text("BUSY"), true, PerchState::Live);
    make_perch("a-psyche", PidValue::text("BUSY"), true, PerchState::Psyche);
    make_perch("spine", PidValue::text("BUSY"), true, PerchState::Spine);
    make_perch("touch", PidValue::text("BUSY"), true, PerchState::Touch);
    // --all ends only ordinary perches ("a" listener, "b" live); psyche, spine and touch perches
    // keep their ready markers.
    Outcome r = run_zarn({"stop", "--all"});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char* id : {"a", "b"}) EXPECT_FALSE(fs::exists(ready_file(id))) << id;
    for (const char* id : {"a-psyche", "spine", "touch"})
        EXPECT_TRUE(fs::exists(ready_file(id))) << id;

    // Without arguments, the calling session's own perch.
    r = run_program(testing::fake_exe("claude_shim"),
                    {exe_text(), "setup", "mine", "--then", exe_text(), "stop"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(ready_file("mine")));
    EXPECT_TRUE(fs::exists(info_file("mine")));
}

TEST_F(PerchCommands, ASetUpPerchQueuesMessagesForItsListenerAndKeepsThemWhenStopped) {
    ASSERT_EQ(run_zarn({"setup", "inbox"}).code, 0);
    // No listener runs yet, so the message waits in the spool and list shows pending=1.
    Outcome r = send("inbox", "first");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(peek_spool_counts(perch_dir("inbox") / "spool.db")->pending, 1);
    EXPECT_NE(run_zarn({"list"}).out.find("pending=1"), std::string::npos);

    // The drain prints the message as one event line and empties the spool.
    r = run_zarn({"poll", "inbox", "listen", "--once"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "<EVENT type=\"msg\" from=\"tester\">first</EVENT>\n");
    EXPECT_EQ(peek_spool_counts(perch_dir("inbox") / "spool.db")->pending, 0);

    ASSERT_EQ(run_zarn({"stop", "inbox"}).code, 0);
    // After stop the perch still accepts messages into its spool and lists as offline.
    r = send("inbox", "second");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(peek_spool_counts(perch_dir("inbox") / "spool.db")->pending, 1);
    EXPECT_EQ(first_words(run_zarn({"list", "--offline"}).out), Lines{"inbox"});
    EXPECT_TRUE(read_info_json(info_file("inbox")).ok());
}

TEST_F(PerchCommands, DoctorFixRemovesOnlyTheStaleRow) {
    const std::uint32_t gone = testing::ended_pid();
    // The socket stays open for the whole test, so the "answers" address keeps accepting
    // connections.
    auto answering = platform::listen_loopback();
    ASSERT_TRUE(answering.ok());
    // Of the three rows, only "stale" has both an ended pid and an address that refuses; "alive"
    // has a live pid, "answers" a listening address.
    testing::add_registry_row("stale", testing::refused_address(), gone);
    testing::add_registry_row("alive", testing::refused_address(), platform::current_pid());
    testing::add_registry_row("answers",
                              format_socket_address(*platform::local_address(*answering)), gone);

    // Without --fix doctor reports the stale row with exit 1 and removes nothing.
    Outcome r = run_zarn({"doctor"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(registry_ids(), (Lines{"alive", "answers", "stale"}));

    r = run_zarn({"doctor", "--fix"});
    EXPECT_EQ(r.code, 0) << r.out;
    // With --fix only the row failing on both counts is removed, and a later plain doctor exits 0.
    EXPECT_EQ(registry_ids(), (Lines{"alive", "answers"}));
    EXPECT_EQ(run_zarn({"doctor"}).code, 0);
}

TEST_F(PerchCommands, DoctorFixSoftStopsDeadPerchesButNeverServicePerchesOrFolders) {
    const std::uint32_t gone = testing::ended_pid();
    // Ready, but its pid has ended; --fix soft-stops it by removing the ready marker while keeping
    // its spool.
    make_perch("dead", PidValue::numeric(gone), true);
    make_perch("dead-psyche", PidValue::numeric(gone), true, PerchState::Psyche);
    make_perch("fine", PidValue::text("BUSY"), true);
    ASSERT_TRUE(spool_message("dead", "", "undelivered", zarnery_dir()).ok());
    write_file(info_file("broken"), "{");

    // The unreadable record is named in the output and its folder kept, so the exit stays 1 until
    // the folder is removed by hand.
    Outcome r = run_zarn({"doctor", "--fix"});
    EXPECT_EQ(r.code, 1) << r.out;  // the unreadable record stays a problem
    EXPECT_FALSE(fs::exists(ready_file("dead")));
    EXPECT_TRUE(fs::exists(ready_file("dead-psyche")));
    EXPECT_TRUE(fs::exists(ready_file("fine")));
    EXPECT_TRUE(fs::exists(perch_dir("broken")));
    EXPECT_EQ(peek_spool_counts(perch_dir("dead") / "spool.db")->pending, 1);
    EXPECT_NE(r.out.find("broken"), std::string::npos) << r.out;

    fs::remove_all(perch_dir("broken"));
    r = run_zarn({"doctor"});
    EXPECT_EQ(r.code, 0) << r.out;
}

}  // namespace perch_commands_e2e_test
}  // namespace zarn
