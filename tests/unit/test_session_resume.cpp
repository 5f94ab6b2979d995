/*
 * Tests the session-start hook text built by resume::. SetUp moves the working directory into a
 * temporary project, so that the live-agent history lands where history() looks. It also replaces
 * psyche_payload_source with a lookup in payloads_, so each case controls the psyche context. Most
 * tests build perch folders with make, call inject_active_perch_context as a SessionCaller
 * (session id plus Claude Code pid) and compare the captured stdout with exact text. That text is
 * an active-perch block per linked perch, the psyche context for live perches, and a warning when
 * the recorded listener is not running. The last two tests check the reorientation block and that
 * every command the blocks name parses with the CLI table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <variant>

#include <nlohmann/json.hpp>

#include "cli/parser.h"
#include "common/home/agent_ids.h"
#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/host/session_resume.h"
#include "common/live/psyche_context.h"
#include "common/process/process_lookup.h"
#include "common/session/recorded_start.h"
#include "common/session/session_lookup.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/test_env.h"

namespace zarn {
namespace session_resume_test {

using testing::read_file;
using testing::write_file;

// Exact expected text for a non-live perch named alpha; other names come from as(), and output is
// compared with EXPECT_EQ, so any wording change in the blocks shows up here.
const std::string LISTENER_ALPHA =
    "<zarn-active-perch id=\"alpha\" live=\"false\">\n"
    "You have an active zarn listener running as \"alpha\".\n"
    "\n"
    "Key commands:\n"
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <zarn_messages> XML "
    "(PreToolUse hook). Bash + --once fallback also supported. Process and reply with $ZARN "
    "reply.\n"
    "- Send messages: $ZARN deliver <target> alpha or $ZARN send <target> alpha\n"
    "- List active agents: $ZARN list\n"
    "- Stop listening: /mivo:listen-stop alpha\n"
    "\n"
    "DO NOT run /mivo:listen -- your listener is already active.\n"
    "</zarn-active-perch>\n";

// Expected block for a live perch; unlike the listener block it names the psyche as the id plus
// -psyche and lists commune, new-alarm and context-save.
const std::string LIVE_ALPHA =
    "<zarn-active-perch id=\"alpha\" live=\"true\">\n"
    "You have an active live agent session running as \"alpha\".\n"
    "\n"
    "You are Self. Your Psyche (alpha-psyche) monitors you in the background.\n"
    "\n"
    "Key commands:\n"
    "- Send context updates: echo '<message>' | $LIVE commune alpha\n"
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <zarn_messages> XML "
    "(PreToolUse hook). Bash + --once fallback also supported. Process and reply with $ZARN "
    "reply.\n"
    "- Send messages: $ZARN deliver <target> alpha or $ZARN send <target> alpha\n"
    "- Schedule reminders: $ZARN new-alarm alpha <time> -- <message>\n"
    "- Save context: $LIVE context-save alpha <summary>\n"
    "- Stop session: /mivo:live-stop alpha\n"
    "\n"
    "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
    "Wait for user input or a background task to complete.\n"
    "\n"
    "DO NOT run /mivo:live or /mivo:listen -- your session is already active.\n"
    "</zarn-active-perch>\n";

// Expected after LIVE_ALPHA when a live perch's listener is not running; its poll command carries
// --live.
const std::string ORPHAN_ALPHA =
    "<zarn_orphan_warning id=\"alpha\">\n"
    "Your live perch exists but has no active poll listener. Messages will be queued but not "
    "delivered until you re-poll.\n"
    "\n"
    "To resume listening (primary): run this via the Monitor tool with persistent: true and "
    "description \xC2\xAB mivo event \xC2\xBB:\n"
    "$ZARN poll alpha listen --live\n"
    "Fallback (Bash): append --once and run with run_in_background: true; re-register after each "
    "message.\n"
    "\n"
    "Or revive the full live session (restarts Psyche too):\n"
    "$LIVE revive alpha\n"
    "</zarn_orphan_warning>\n";

// Non-live counterpart of ORPHAN_ALPHA: it follows LISTENER_ALPHA, or stands alone when the pid is
// dead, and its poll command has no --live.
const std::string NO_LISTENER_ALPHA =
    "<zarn_listener_warning id=\"alpha\">\n"
    "Your perch exists but has no running listener (a line above that calls it active does not "
    "hold now). Messages will be queued and reach you only with your next tool use or prompt.\n"
    "\n"
    "To start listening (primary): run this via the Monitor tool with persistent: true and "
    "description \xC2\xAB mivo event \xC2\xBB:\n"
    "$ZARN poll alpha listen\n"
    "Fallback (Bash): append --once and run with run_in_background: true; re-register after each "
    "message.\n"
    "</zarn_listener_warning>\n";

// Text with `alpha` swapped for another perch name.
std::string as(std::string text, const std::string& id) {
    // Each search resumes after the inserted id, so an id that itself contains alpha is not
    // replaced again; "alpha-psyche" with "beta" becomes "beta-psyche".
    for (std::size_t at = 0; (at = text.find("alpha", at)) != std::string::npos; at += id.size()) {
        text.replace(at, 5, id);
    }
    return text;
}

// The output cut into its groups (each begins with an active-perch block), sorted, since the
// folder listing has no order.
std::vector<std::string> groups(const std::string& out) {
    std::vector<std::string> g;
    const std::string open = "<zarn-active-perch ";
    std::size_t at = out.find(open);
    // The output must be empty or begin with a block: npos maps to out.size(), which is 0 only for
    // empty output.
    EXPECT_EQ(at == std::string::npos ? out.size() : at, 0u) << out;
    while (at != std::string::npos) {
        // Searching from at + 1 skips the block just found; each group runs up to the next block's
        // start, and the last one runs to the end.
        const std::size_t next = out.find(open, at + 1);
        g.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    // Sorting makes the result independent of directory order; callers sort their expected lists
    // as well.
    std::sort(g.begin(), g.end());
    return g;
}

// Records default to OTHER_SESSION while caller() asks as CALLER_SESSION, so by default only
// parent_pid links a record to the caller.
const std::string CALLER_SESSION = "0c1d2e3f-1111-4222-8333-944455556666";
const std::string OTHER_SESSION = "9a8b7c6d-1111-4222-8333-944455556666";

class SessionResume : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        claude_ = get_parent_pid();
        // Under wine a test started by a host-side runner has no parent the process snapshot
        // shows, so no perch can be this session's; the end-to-end tests cover it there.
        if (!claude_) GTEST_SKIP() << "no parent process to own a perch";
        // The history file is looked for under this project; TearDown moves back to the saved
        // directory.
        project_ = tmp() / "project";
        fs::create_directories(project_);
        old_cwd_ = fs::current_path();
        fs::current_path(project_);
        // An id without an entry yields nullopt, and the cases below then expect no psyche-context
        // block at all.
        resume::psyche_payload_source() =
            [this](std::string_view id) -> std::optional<std::string> {
            auto it = payloads_.find(std::string(id));
            if (it == payloads_.end()) return std::nullopt;
            return it->second;
        };
    }
    void TearDown() override {
        // old_cwd_ is still empty when SetUp skipped before saving it, and then nothing is
        // restored.
        if (!old_cwd_.empty()) fs::current_path(old_cwd_);
    }

    struct Perch {
        // By default a ready listener perch of this session whose recorded process runs.
        Perch(std::string f, PerchState s = PerchState::Listener,
              PidValue p = PidValue::numeric(static_cast<std::uint32_t>(platform::current_pid())),
              bool o = true, bool np = false, bool r = true, std::string z = "",
              std::string sid = OTHER_SESSION)
            : folder(std::move(f)),
              state(s),
              pid(std::move(p)),
              ours(o),
              no_parent(np),
              ready(r),
              zarn_id(std::move(z)),
              session_id(std::move(sid)) {}
        std::string folder;
        PerchState state;
        PidValue pid;
        bool ours;       // parent_pid is this session's Claude Code process
        bool no_parent;  // no parent_pid at all
        bool ready;
        std::string zarn_id;  // the folder name when empty
        std::string session_id;
        // A numeric pid of a running process is written beside the record with its start time,
        // as a listener does, so that it counts as the perch's own listener; false leaves the
        // side file out (a process that merely holds the pid); an offset plants another time.
        bool start_recorded = true;
        // Added to the real start time before it is written, so 1 makes the side file disagree
        // with the running process.
        std::uint64_t start_offset = 0;
    };
    void make(const Perch& p) {
        std::optional<std::uint32_t> parent;
        // A parent that is not ours is claude_ + 100000, a pid that differs from this session's
        // Claude Code process.
        if (!p.no_parent) parent = p.ours ? *claude_ : *claude_ + 100000;
        // The record may carry an id other than its folder; the expected output names the folder.
        InfoJson info = InfoJson::create(p.zarn_id.empty() ? p.folder : p.zarn_id, "listen", 0,
                                         p.session_id, p.state, parent, std::nullopt);
        info.pid = p.pid;
        const fs::path dir = zarnery_dir() / platform::u8path(p.folder);
        fs::create_directories(dir);
        ASSERT_TRUE(write_info_json(dir / "info.json", info).ok());
        if (p.ready) write_file(dir / "ready", "");
        const auto pid = p.pid.as_numeric();
        // A text pid, or a numeric pid with no running process, gets no start record, since there
        // is no start time to read.
        const auto started = pid ? platform::process_start_time(*pid) : std::nullopt;
        if (p.start_recorded && started) write_recorded_start(dir, *pid, *started + p.start_offset);
    }
    fs::path history() const { return project_ / ".claude" / "LIVE_AGENT_IDS.json"; }
    // The session asking: by default this test's Claude Code process with a session id no
    // record holds.
    SessionCaller caller() const { return {CALLER_SESSION, claude_}; }
    std::string output() { return output(caller()); }
    // Captures only what the hook prints to stdout, for the given caller.
    std::string output(const SessionCaller& asking) {
        ::testing::internal::CaptureStdout();
        resume::inject_active_perch_context(asking);
        return ::testing::internal::GetCapturedStdout();
    }

    std::optional<std::uint32_t> claude_;
    fs::path project_, old_cwd_;
    std::map<std::string, std::string> payloads_;
};

TEST_F(SessionResume, OnePerchItsGroup) {
    const auto me = static_cast<std::uint32_t>(platform::current_pid());
    const PidValue busy = PidValue::text("BUSY");
    const PidValue dead = PidValue::numeric(testing::DEAD_PID);
    struct Case {
        const char* why;
        Perch perch;
        std::optional<std::string> payload;
        std::string expected;
        bool bumped;
    };
    // Only live perches that are shown are bumped into history; listener, capsule and working
    // perches are announced without it. Workers, psyches, spines, touches, dead pids and folder
    // names unfit for a command line produce nothing.
    const Case cases[] = {
        {"a listener", {"alpha"}, std::nullopt, LISTENER_ALPHA, false},
        {"a capsule", {"alpha", PerchState::Capsule}, std::nullopt, LISTENER_ALPHA, false},
        {"a working perch", {"alpha", PerchState::Working}, std::nullopt, LISTENER_ALPHA, false},
        {"a live perch with context",
         {"alpha", PerchState::Live},
         "memory\n",
         LIVE_ALPHA + "<psyche-context id=\"alpha\">\nmemory</psyche-context>\n",
         true},
        {"a live perch without context",
         {"alpha", PerchState::Live},
         std::nullopt,
         LIVE_ALPHA,
         true},
        {"a live perch whose listener shut down",
         {"alpha", PerchState::Live, busy},
         "m",
         LIVE_ALPHA + "<psyche-context id=\"alpha\">\nm</psyche-context>\n" + ORPHAN_ALPHA,
         true},
        {"trailing Unicode white space, leading kept",
         {"alpha", PerchState::Live},
         "  one\n two\xC2\xA0\t\xE3\x80\x80\n\n\n",
         LIVE_ALPHA + "<psyche-context id=\"alpha\">\n  one\n two</psyche-context>\n",
         true},
        {"an empty payload",
         {"alpha", PerchState::Live},
         "",
         LIVE_ALPHA + "<psyche-context id=\"alpha\">\n</psyche-context>\n",
         true},
        {"the folder name, not the record's id",
         {"alpha", PerchState::Live, busy, true, false, true, "other-id"},
         std::nullopt,
         LIVE_ALPHA + ORPHAN_ALPHA,
         true},
        {"no parent recorded and another session's id: nobody's",
         {"alpha", PerchState::Listener, busy, true, true},
         std::nullopt,
         "",
         false},
        {"soft-stopped but running",
         {"alpha", PerchState::Listener, PidValue::numeric(me), true, false, false},
         std::nullopt,
         LISTENER_ALPHA,
         false},
        {"builder-W3 is no worker's name",
         {"builder-W3"},
         std::nullopt,
         as(LISTENER_ALPHA, "builder-W3"),
         false},
        {"a dead numeric pid", {"alpha", PerchState::Live, dead}, "m", "", false},
        {"another session's", {"alpha", PerchState::Live, busy, false}, "m", "", false},
        {"a worker", {"builder-w3", PerchState::Live, busy}, std::nullopt, "", false},
        {"a psyche", {"alpha-psyche", PerchState::Psyche, busy}, std::nullopt, "", false},
        {"a spine", {"spine", PerchState::Spine, busy}, std::nullopt, "", false},
        {"a touch", {"touch", PerchState::Touch, busy}, std::nullopt, "", false},
        {"a folder name unfit for a command line", {"x;y", PerchState::Live, busy}, "m", "", false},
    };
    // Each case starts from an empty zarnery, no history and no payloads, so nothing leaks from
    // the previous case.
    for (const auto& c : cases) {
        fs::remove_all(zarnery_dir());
        fs::remove_all(project_ / ".claude");
        payloads_.clear();
        if (c.payload) payloads_[c.perch.folder] = *c.payload;
        make(c.perch);
        EXPECT_EQ(output(), c.expected) << c.why;
        EXPECT_EQ(fs::exists(history()), c.bumped) << c.why;
        if (c.bumped) {
            const AgentIdsState h = agent_ids::read_from(history());
            // A first bump writes a version 2 file holding just the one id and an empty last_used.
            EXPECT_EQ(h.version, 2u) << c.why;
            ASSERT_EQ(h.ids.size(), 1u) << c.why;
            EXPECT_EQ(h.ids[0].id, c.perch.folder) << c.why;
            EXPECT_EQ(h.last_used, "") << c.why;
        }
    }
}

// The listener block stays as it is, word for word; a perch whose listener does not run gets a
// warning after it, since the block alone would tell the session not to start one (a session
// resumed between `setup` and its listener, or after the listener ended).
TEST_F(SessionResume, APerchWithoutItsRunningListenerIsWarnedAfterItsBlock) {
    const auto me = static_cast<std::uint32_t>(platform::current_pid());
    auto unrecorded = [](Perch p) {
        p.start_recorded = false;
        return p;
    };
    auto started_otherwise = [](Perch p) {
        p.start_offset = 1;
        return p;
    };
    const PidValue busy = PidValue::text("BUSY");
    const PidValue running = PidValue::numeric(me);
    struct Case {
        const char* why;
        Perch perch;
        std::string expected;
    };
    // A text pid such as BUSY never counts as a running listener; a numeric pid counts only when
    // its recorded start matches the running process's start time.
    const Case cases[] = {
        {"its recorded listener runs", {"alpha", PerchState::Listener, running}, LISTENER_ALPHA},
        {"a capsule whose listener runs", {"alpha", PerchState::Capsule, running}, LISTENER_ALPHA},
        {"set up, no listener yet (BUSY)",
         {"alpha", PerchState::Listener, busy},
         LISTENER_ALPHA + NO_LISTENER_ALPHA},
        {"a working perch, BUSY",
         {"alpha", PerchState::Working, busy},
         LISTENER_ALPHA + NO_LISTENER_ALPHA},
        {"soft-stopped, BUSY",
         {"alpha", PerchState::Listener, busy, true, false, false},
         LISTENER_ALPHA + NO_LISTENER_ALPHA},
        {"a running process that never recorded itself as the listener",
         unrecorded({"alpha", PerchState::Listener, running}), LISTENER_ALPHA + NO_LISTENER_ALPHA},
        {"the pid taken over by a process that started at another time",
         started_otherwise({"alpha", PerchState::Listener, running}),
         LISTENER_ALPHA + NO_LISTENER_ALPHA},
        // A listener that died without its orderly end: no block, as before, but the warning.
        {"a dead numeric pid",
         {"alpha", PerchState::Listener, PidValue::numeric(testing::DEAD_PID)},
         NO_LISTENER_ALPHA},
        {"a live perch with a dead numeric pid",
         {"alpha", PerchState::Live, PidValue::numeric(testing::DEAD_PID)},
         ""},
        // A live perch keeps its own warning, judged by the same rule, and gets no second one.
        {"a live perch, BUSY", {"alpha", PerchState::Live, busy}, LIVE_ALPHA + ORPHAN_ALPHA},
        {"a live perch whose listener runs", {"alpha", PerchState::Live, running}, LIVE_ALPHA},
        {"a live perch, not its recorded listener",
         unrecorded({"alpha", PerchState::Live, running}), LIVE_ALPHA + ORPHAN_ALPHA},
    };
    // The listener block itself never changes; only the trailing warning depends on the listener
    // check.
    for (const auto& c : cases) {
        fs::remove_all(zarnery_dir());
        make(c.perch);
        EXPECT_EQ(output(), c.expected) << c.why;
    }
}

// A perch is the session's only when its record links to it: its parent_pid is the session's
// Claude Code process, or its session id is the session's. Every other record (a listener
// started from a terminal has neither) is announced to nobody and bumped into no history.
TEST_F(SessionResume, APerchIsTheSessionsOnlyWhenItsRecordLinksToIt) {
    enum class Parent { Caller, Other, None };
    const PidValue running = PidValue::numeric(static_cast<std::uint32_t>(platform::current_pid()));
    const PidValue busy = PidValue::text("BUSY");
    struct Case {
        const char* why;
        Parent parent;
        std::string record_session;
        PidValue pid;
        bool caller_knows_claude;
        std::optional<std::string> caller_session;
        bool shown;
    };
    // A record links when its parent_pid equals the caller's known Claude Code pid, or when both
    // name the same session id; an empty session id on either side links nothing.
    const Case cases[] = {
        {"parent equal", Parent::Caller, OTHER_SESSION, running, true, CALLER_SESSION, true},
        {"parent different, another session", Parent::Other, OTHER_SESSION, running, true,
         CALLER_SESSION, false},
        {"parent different, same session (resumed in a new process)", Parent::Other, CALLER_SESSION,
         running, true, CALLER_SESSION, true},
        {"no parent, same session", Parent::None, CALLER_SESSION, running, true, CALLER_SESSION,
         true},
        {"no parent, another session", Parent::None, OTHER_SESSION, running, true, CALLER_SESSION,
         false},
        {"no parent, a text pid, another session", Parent::None, OTHER_SESSION, busy, true,
         CALLER_SESSION, false},
        {"no parent, a text pid, same session", Parent::None, CALLER_SESSION, busy, true,
         CALLER_SESSION, true},
        {"caller's Claude process unknown, same session", Parent::Other, CALLER_SESSION, running,
         false, CALLER_SESSION, true},
        {"caller's Claude process unknown, another session", Parent::Other, OTHER_SESSION, running,
         false, CALLER_SESSION, false},
        {"caller's Claude process unknown, no parent, another session", Parent::None, OTHER_SESSION,
         busy, false, CALLER_SESSION, false},
        {"caller names no session, parent equal", Parent::Caller, OTHER_SESSION, running, true,
         std::nullopt, true},
        {"caller names no session, record names none", Parent::None, "", busy, true, std::nullopt,
         false},
        {"an empty session id links no record without one", Parent::None, "", busy, true, "",
         false},
    };
    for (const auto& c : cases) {
        fs::remove_all(zarnery_dir());
        fs::remove_all(project_ / ".claude");
        payloads_.clear();
        // Parent::Other passes ours=false and no_parent=false, so make writes claude_ + 100000 as
        // the parent.
        make({"alpha", PerchState::Live, c.pid, c.parent == Parent::Caller,
              c.parent == Parent::None, true, "", c.record_session});
        const SessionCaller asking{c.caller_session,
                                   c.caller_knows_claude ? claude_ : std::nullopt};
        // A shown live perch with a text pid also gets the orphan warning; a running numeric pid
        // with its start record does not.
        const std::string expected =
            !c.shown ? "" : LIVE_ALPHA + (c.pid.as_numeric() ? "" : ORPHAN_ALPHA);
        EXPECT_EQ(output(asking), expected) << c.why;
        EXPECT_EQ(fs::exists(history()), c.shown) << c.why;
        if (c.shown) {
            const AgentIdsState h = agent_ids::read_from(history());
            ASSERT_EQ(h.ids.size(), 1u) << c.why;
            EXPECT_EQ(h.ids[0].id, "alpha") << c.why;
        }
    }
}

// The hook input names the session: its session id links a record that names no Claude Code
// process, and an id of another shape is never taken for one. (A linked record then names this
// Claude Code process, so each case starts from the records as made.)
TEST_F(SessionResume, TheHookInputsSessionIdLinksItsRecords) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Only the first input names alpha's session; alpha's BUSY pid turns its block into a live
    // block plus the orphan warning.
    const Case cases[] = {
        {R"({"session_id":")" + CALLER_SESSION + R"(","source":"resume"})",
         LIVE_ALPHA + ORPHAN_ALPHA},
        {R"({"session_id":")" + OTHER_SESSION + R"("})", ""},
        {R"({"session_id":"../odd"})", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        fs::remove_all(zarnery_dir());
        // Both records name no parent, so only a session id can link them; odd's id has a shape
        // the expected output shows is never taken.
        make({"alpha", PerchState::Live, PidValue::text("BUSY"), false, true, true, "",
              CALLER_SESSION});
        make({"odd", PerchState::Live, PidValue::text("BUSY"), false, true, true, "", "../odd"});
        ::testing::internal::CaptureStdout();
        // Parses the raw hook input; an empty or unlinked input prints nothing.
        resume::run_with_input(c.input);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected) << c.input;
    }
}

TEST_F(SessionResume, SeveralPerchesOneGroupEachAndTheHistoryKeepsItsLastUsed) {
    make({"alpha", PerchState::Live, PidValue::text("BUSY")});
    make({"beta"});
    make({"gamma", PerchState::Live});
    // delta is live with a dead pid, so it yields no group and is not bumped.
    make({"delta", PerchState::Live, PidValue::numeric(testing::DEAD_PID)});
    // A stray file, an empty folder and an unreadable record add no group.
    write_file(zarnery_dir() / ".registry", "not a perch");
    fs::create_directories(zarnery_dir() / "empty");
    write_file(zarnery_dir() / "garbled" / "info.json", "{");
    payloads_["gamma"] = "g\n";
    // Existing history with zeta as last_used; the bumps add alpha and gamma but leave last_used
    // as it was.
    ASSERT_TRUE(
        agent_ids::write_to(history(), {2, {{"zeta", "2020-01-01T00:00:00Z"}}, "zeta"}).ok());

    std::vector<std::string> expected = {
        LIVE_ALPHA + ORPHAN_ALPHA,
        as(LISTENER_ALPHA, "beta"),
        as(LIVE_ALPHA, "gamma") + "<psyche-context id=\"gamma\">\ng</psyche-context>\n",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(groups(output()), expected);

    const AgentIdsState h = agent_ids::read_from(history());
    EXPECT_EQ(h.last_used, "zeta");
    std::vector<std::string> ids;
    for (const auto& e : h.ids) ids.push_back(e.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "gamma", "zeta"}));
}

TEST_F(SessionResume, NoPerchNoOutputAndNoHistory) {
    EXPECT_EQ(output(), "");
    // beta is a non-live listener: it is shown, yet no .claude folder is created.
    make({"beta"});
    EXPECT_EQ(output(), as(LISTENER_ALPHA, "beta"));
    EXPECT_FALSE(fs::exists(project_ / ".claude"));
}

TEST_F(SessionResume, TheDefaultPayloadIsPsychesStoredContext) {
    // Uses download_payload_for_injection, which reads the context written below at ctx_md_path.
    resume::psyche_payload_source() = [](std::string_view id) {
        return download_payload_for_injection(id);
    };
    make({"alpha", PerchState::Live});
    // The trailing blank lines are trimmed before the closing tag.
    write_file(ctx_md_path("alpha"), "remember the deploy\n\n");
    const std::string out = output();
    const std::string block = "<psyche-context id=\"alpha\">\n";
    ASSERT_NE(out.find(block), std::string::npos) << out;
    EXPECT_NE(out.find("remember the deploy</psyche-context>\n"), std::string::npos) << out;
}

TEST(SessionResumeBlocks, TheReorientationBlockSaysWhoTheSessionIs) {
    const std::string live = resume::reorientation_block("alpha", true);
    // rfind from position 0 tests for a prefix.
    EXPECT_EQ(live.rfind("<bracken-reorientation id=\"alpha\" live=\"true\">\n", 0), 0u);
    EXPECT_NE(live.find("still owns the perch alpha: it is Self, and its Psyche is alpha-psyche."),
              std::string::npos);
    const std::size_t key = LIVE_ALPHA.find("Key commands:");
    // The live Key commands section, up to the stay-idle paragraph, must close the reorientation
    // block word for word.
    const std::string live_keys =
        LIVE_ALPHA.substr(key, LIVE_ALPHA.find("\n\nStay-idle") + 1 - key);
    EXPECT_NE(live.find(live_keys + "</bracken-reorientation>"), std::string::npos) << live;

    const std::string plain = resume::reorientation_block("alpha", false);
    EXPECT_EQ(plain.rfind("<bracken-reorientation id=\"alpha\" live=\"false\">\n", 0), 0u);
    // The non-live block never mentions Psyche.
    EXPECT_EQ(plain.find("Psyche"), std::string::npos);
    const std::size_t lkey = LISTENER_ALPHA.find("Key commands:");
    const std::string listener_keys =
        LISTENER_ALPHA.substr(lkey, LISTENER_ALPHA.find("\n\nDO NOT") + 1 - lkey);
    EXPECT_NE(plain.find(listener_keys + "</bracken-reorientation>"), std::string::npos) << plain;

    // The line is one compact JSON object that decodes back to the block.
    ::testing::internal::CaptureStdout();
    resume::inject_reorientation("alpha", true);
    const std::string line = ::testing::internal::GetCapturedStdout();
    // Exactly one newline, at the very end: the JSON is printed as a single line.
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    auto doc = nlohmann::json::parse(line);
    EXPECT_EQ(doc["hookSpecificOutput"]["hookEventName"], "SessionStart");
    EXPECT_EQ(doc["hookSpecificOutput"]["additionalContext"], live);
}

// Every command the blocks tell the model to run parses with the command table, so following a
// block never ends in a usage error.
TEST(SessionResumeBlocks, EveryCommandFormTheBlocksNameParses) {
    struct Form {
        std::string text;                // as it stands in a block
        std::vector<std::string> words;  // $ZARN / $LIVE and the placeholders filled in
    };
    // Each text must occur in the combined blocks, and its filled-in words must parse to a
    // cli::Cli; the poll forms are tried with and without --once, the fallback the blocks offer.
    const Form forms[] = {
        {"$ZARN reply", {"reply", "bob"}},  // the sender comes from the message answered
        {"$ZARN deliver <target> alpha", {"deliver", "bob", "alpha"}},
        {"$ZARN send <target> alpha", {"send", "bob", "alpha"}},
        {"$ZARN list", {"list"}},
        {"echo '<message>' | $LIVE commune alpha", {"live", "commune", "alpha"}},
        {"$ZARN new-alarm alpha <time> -- <message>",
         {"new-alarm", "alpha", "+30m", "--", "check", "the", "build"}},
        {"$LIVE context-save alpha <summary>", {"live", "context-save", "alpha", "did", "things"}},
        {"$ZARN poll alpha listen --live", {"poll", "alpha", "listen", "--live"}},
        {"$ZARN poll alpha listen --live", {"poll", "alpha", "listen", "--live", "--once"}},
        {"$ZARN poll alpha listen\n", {"poll", "alpha", "listen"}},
        {"$ZARN poll alpha listen\n", {"poll", "alpha", "listen", "--once"}},
        {"$LIVE revive alpha", {"live", "revive", "alpha"}},
    };
    // Every block the module builds, live and non-live, joined so that one search covers them all.
    const std::string all = resume::listener_block("alpha") + resume::live_block("alpha") +
                            resume::orphan_warning("alpha") + resume::listener_warning("alpha") +
                            resume::reorientation_block("alpha", true) +
                            resume::reorientation_block("alpha", false);
    for (const auto& f : forms) {
        EXPECT_NE(all.find(f.text), std::string::npos) << f.text;
        std::vector<std::string> args = {"zarn"};
        args.insert(args.end(), f.words.begin(), f.words.end());
        auto parsed = cli::parse_cli(args);
        EXPECT_TRUE(std::holds_alternative<cli::Cli>(parsed)) << f.text;
    }
    // And no $ZARN or $LIVE in the blocks escapes the table.
    for (std::size_t at = 0; (at = all.find('$', at)) != std::string::npos; ++at) {
        bool known = false;
        for (const auto& f : forms) {
            // For the echo form the tail starts at $LIVE, skipping the echo prefix.
            const std::string tail = f.text.substr(f.text.find('$'));
            known = known || all.compare(at, tail.size(), tail) == 0;
        }
        EXPECT_TRUE(known) << all.substr(at, all.find('\n', at) - at);
    }
}

}  // namespace session_resume_test
}  // namespace zarn
