// The context a session gets from its hooks, run as Claude Code runs them: under the fake host,
// with the hook input on standard input and the host's pid recorded as the session's process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/host/hook_input.h"
#include "common/host/session_resume.h"
#include "common/live/psyche_context.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/fake_claude.h"
#include "support/planted.h"
#include "support/test_env.h"
#include "support/wine_start.h"

namespace zarn {
namespace session_context_e2e_test {

using testing::read_file;
using testing::write_file;

constexpr const char* PRIOR = "11111111-2222-3333-4444-555555555555";
constexpr const char* NEW_ID = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
constexpr const char* FOREIGN = "99999999-8888-7777-6666-555555555555";

std::string input_with(const std::string& id, const std::string& source) {
    return "{\"session_id\":\"" + id + "\",\"source\":\"" + source + "\"}";
}

struct Outcome {
    int code = -1;
    std::string out, err;
};

class SessionContextE2e : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        project_ = tmp() / "project";
        fs::create_directories(project_);
    }

    // One hook command under the fake host. `before` runs with the host's pid before the hook
    // starts, for fixtures that name the host as the session's Claude Code process.
    Outcome hook(const std::string& command, const std::string& input,
                 const std::vector<std::string>& env = {},
                 const std::function<void(std::uint32_t)>& before = nullptr) {
        std::vector<std::string> args = {
            "--cwd", platform::path_to_utf8(project_), "--env",
            "CLAUDE_PLUGIN_ROOT=" + platform::path_to_utf8(testing::zarn_exe().parent_path())};
        for (const auto& pair : env) args.insert(args.end(), {"--env", pair});
        args.insert(args.end(), {"--hook", "\"${CLAUDE_PLUGIN_ROOT}/zarn\" " + command});
        const testing::Ran r = testing::run_fake_host(tmp(), args, input, before);
        return {r.code, r.out, r.err};
    }

    static void make_perch(const std::string& id, PerchState state, const std::string& session,
                           std::uint32_t host, bool ready = true,
                           const PidValue& pid = PidValue::text("BUSY")) {
        InfoJson info = InfoJson::create(id, "listen", 0, session, state, host, std::nullopt);
        info.pid = pid;
        fs::create_directories(perch_dir(id));
        ASSERT_TRUE(write_info_json(info_file(id), info).ok());
        if (ready) write_file(ready_file(id), "");
    }

    fs::path project_;
};

TEST_F(SessionContextE2e, AClearStartOfALivePerchReorientsAndAsksThePsycheForAnEchoCommune) {
    auto psyche = testing::start_listener("alpha-psyche", tmp() / "psyche.out");
    // ZARN_SESSION_ID came from elsewhere (another session's shell): it must neither lead to a
    // rewrite of this session's record nor stop the perch from being found.
    Outcome r = hook("plugin-session-start", input_with(NEW_ID, "clear"),
                     {std::string("ZARN_SESSION_ID=") + FOREIGN}, [](std::uint32_t host) {
                         make_perch("alpha", PerchState::Live, PRIOR, host);
                     });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, hook_specific_output_line("SessionStart",
                                               resume::reorientation_block("alpha", true)));
    EXPECT_EQ(read_info_json(info_file("alpha"))->session_id, NEW_ID);
    const std::string body = std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") + PRIOR +
                             " forward_to_self=true source=clear";
    EXPECT_TRUE(psyche->wait_for_line([&](const std::string& l) {
        return l + "\n" == testing::msg_line("alpha", body);
    })) << psyche->output();
}

TEST_F(SessionContextE2e, AStartupShowsThePerchesAndSessionResumeShowsTheSame) {
    // Without its ready marker the perch is not seen by the picker's gate, but it is shown.
    auto arrange = [](std::uint32_t host) {
        fs::remove_all(zarnery_dir());
        make_perch("alpha", PerchState::Live, PRIOR, host, false);
        make_perch("beta", PerchState::Listener, PRIOR, host);
        make_perch("gamma", PerchState::Listener, PRIOR, host + 100000);
    };
    Outcome start = hook("plugin-session-start", input_with(NEW_ID, "startup"), {}, arrange);
    EXPECT_EQ(start.code, 0) << start.err;
    Outcome resume = hook("session-resume", input_with(NEW_ID, "startup"), {}, arrange);
    EXPECT_EQ(resume.code, 0) << resume.err;
    EXPECT_EQ(resume.err, "");

    const std::string alpha = resume::live_block("alpha") + resume::orphan_warning("alpha");
    const std::string beta = resume::listener_block("beta") + resume::listener_warning("beta");
    for (const std::string& out : {start.out, resume.out}) {
        EXPECT_TRUE(out == alpha + beta || out == beta + alpha) << out;
    }
    // The live perch was bumped in the project's history, from the project folder.
    EXPECT_NE(read_file(project_ / ".claude" / "LIVE_AGENT_IDS.json").find("\"alpha\""),
              std::string::npos);
}

// A listener perch is told apart by whether its listener runs: a real one started by the test
// gets its block alone; one set up but not listening ("BUSY"), and one whose pid names a running
// process other than its listener, get the same block and then the warning; one whose listener
// died without its orderly end (a dead pid) gets no block, as before, but the warning alone.
TEST_F(SessionContextE2e, OnlyAPerchWhoseListenerRunsGoesWithoutTheListenerWarning) {
    auto listener = testing::start_listener("beta", tmp() / "beta.out");
    const PidValue not_listener =
        PidValue::numeric(static_cast<std::uint32_t>(platform::current_pid()));
    Outcome r = hook("session-resume", input_with(NEW_ID, "resume"), {}, [&](std::uint32_t host) {
        // The listener's record, linked to the session as `setup` in it would have linked it.
        EXPECT_TRUE(update_record("beta", [&](std::optional<InfoJson>& rec) {
                        if (!rec) return RecordWrite::Skip;
                        rec->parent_pid = host;
                        rec->session_id = NEW_ID;
                        return RecordWrite::Write;
                    }).ok());
        make_perch("gamma", PerchState::Listener, NEW_ID, host);
        make_perch("delta", PerchState::Capsule, NEW_ID, host, true, not_listener);
        make_perch("epsilon", PerchState::Listener, NEW_ID, host, true,
                   PidValue::numeric(testing::DEAD_PID));
    });
    EXPECT_EQ(r.code, 0) << r.err;
    // The dead pid's lone warning follows whichever block came before it; take it out first.
    const std::string lone = resume::listener_warning("epsilon");
    const std::size_t lone_at = r.out.find(lone);
    ASSERT_NE(lone_at, std::string::npos) << r.out;
    r.out.erase(lone_at, lone.size());
    EXPECT_EQ(r.out.find("epsilon"), std::string::npos) << r.out;
    std::vector<std::string> expected = {
        resume::listener_block("beta"),
        resume::listener_block("gamma") + resume::listener_warning("gamma"),
        resume::listener_block("delta") + resume::listener_warning("delta"),
    };
    std::vector<std::string> got;
    const std::string open = "<zarn-active-perch ";
    for (std::size_t at = r.out.find(open); at != std::string::npos;) {
        const std::size_t next = r.out.find(open, at + 1);
        got.push_back(r.out.substr(at, next == std::string::npos ? next : next - at));
        at = next;
    }
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << r.out;
    EXPECT_EQ(r.out.rfind(open, 0), 0u) << r.out;
}

// A resumed Self session gets its Psyche's memory, but no drop file a repository or another
// user planted in the project: nothing of it is injected or folded, it stays, and one line on
// standard error says which file and why.
TEST_F(SessionContextE2e, SessionResumePassesOverPlantedDropFiles) {
    const auto arrange = [](std::uint32_t host) {
        fs::remove_all(zarnery_dir());
        make_perch("t", PerchState::Live, PRIOR, host);
    };
    std::string left_out;
    for (const auto kind : testing::plants(&left_out)) {
        write_file(ctx_md_path("t"), "ctx\n");
        const fs::path drop = project_ / ".claude" / "t-commune.md";
        const auto planted = testing::plant(kind, drop, tmp() / "user");
        Outcome r = hook("session-resume", input_with(NEW_ID, "startup"), {}, arrange);
        EXPECT_EQ(r.code, 0) << planted.name << ": " << r.err;
        EXPECT_EQ(r.out, resume::live_block("t") + resume::psyche_context_block("t", "ctx\n") +
                             resume::orphan_warning("t"))
            << planted.name;
        EXPECT_EQ(read_file(ctx_md_path("t")), "ctx\n") << planted.name;
        EXPECT_NE(r.err.find(testing::drop_skipped_line(drop, planted)), std::string::npos)
            << planted.name << ": " << r.err;
        EXPECT_TRUE(testing::still_there(planted, drop)) << planted.name;
    }
    if (!left_out.empty()) GTEST_SKIP() << "the other cases passed; left out: " << left_out;
}

// The resume bumps the project's agent-id history: one a repository linked to a file of the
// user's, or one that does not parse, is left exactly as it is, with one line saying so.
TEST_F(SessionContextE2e, SessionResumeLeavesALinkedOrMalformedHistoryAsItIs) {
    const fs::path history = project_ / ".claude" / "LIVE_AGENT_IDS.json";
    const fs::path notes = tmp() / "user" / "notes.txt";
    const std::string notes_text = "the user's own notes\n";
    struct Case {
        std::string name;
        std::function<void()> plant;
        std::string said;  // what the line on standard error holds
        fs::path kept;
        std::string kept_bytes;
    };
    std::vector<Case> cases = {
        {"malformed", [&] { write_file(history, "{\"ids\": [oops"); },
         "malformed JSON at .claude/LIVE_AGENT_IDS.json: ", history, "{\"ids\": [oops"},
    };
    if (!platform::is_windows()) {
        cases.push_back(
            {"linked",
             [&] {
                 write_file(notes, notes_text);
                 fs::create_symlink(notes, history);
             },
             ".claude/LIVE_AGENT_IDS.json neither read nor written: it is a symbolic link", notes,
             notes_text});
    }
    const auto arrange = [](std::uint32_t host) {
        fs::remove_all(zarnery_dir());
        make_perch("t", PerchState::Live, PRIOR, host);
    };
    for (const auto& c : cases) {
        fs::remove_all(project_ / ".claude");
        fs::create_directories(project_ / ".claude");
        c.plant();
        Outcome r = hook("session-resume", input_with(NEW_ID, "startup"), {}, arrange);
        EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, resume::live_block("t") + resume::orphan_warning("t")) << c.name;
        EXPECT_NE(r.err.find("[agent_ids] " + c.said), std::string::npos)
            << c.name << ": " << r.err;
        EXPECT_EQ(read_file(c.kept), c.kept_bytes) << c.name;
        // Nothing written beside it but the lock file that bumps share, which stays in place.
        std::size_t entries = 0;
        for (const auto& e : fs::directory_iterator(project_ / ".claude"))
            entries += e.path().filename() != "LIVE_AGENT_IDS.json.lock";
        EXPECT_EQ(entries, 1u) << c.name;
    }
    EXPECT_TRUE(platform::is_windows() || fs::is_symlink(history));
}

TEST_F(SessionContextE2e, TheIdleHookArmsOnlyTheSessionsOwnPsyche) {
    const fs::path sentinel = perch_dir("alpha-psyche") / ".more-done";
    auto arrange = [](std::uint32_t) {
        if (fs::exists(info_file("alpha"))) return;
        make_perch("alpha", PerchState::Live, PRIOR, testing::DEAD_PID);
        fs::create_directories(perch_dir("alpha-psyche"));
        write_file(ready_file("alpha-psyche"), "");
    };
    // Another session whose shell carries alpha's id: its own idle event is not alpha's.
    Outcome other = hook("hook-idle", input_with(NEW_ID, "x"),
                         {std::string("ZARN_SESSION_ID=") + PRIOR}, arrange);
    EXPECT_EQ(other.code, 0) << other.err;
    EXPECT_FALSE(fs::exists(sentinel));

    // The echo commune's own job never arms it.
    Outcome echo = hook("hook-idle", input_with(PRIOR, "x"), {"ZARN_ECHO_COMMUNE=1"}, arrange);
    EXPECT_EQ(echo.code, 0) << echo.err;
    EXPECT_FALSE(fs::exists(sentinel));

    Outcome own = hook("hook-idle", input_with(PRIOR, "x"), {}, arrange);
    EXPECT_EQ(own.code, 0) << own.err;
    EXPECT_EQ(own.out + own.err, "");
    EXPECT_TRUE(fs::exists(sentinel));
    EXPECT_EQ(fs::file_size(sentinel), 0u);
    EXPECT_EQ(read_info_json(info_file("alpha"))->session_id, PRIOR);
}

}  // namespace session_context_e2e_test
}  // namespace zarn
