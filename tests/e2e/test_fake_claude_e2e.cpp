// The fake client every wrapper, lifecycle and echo test stands on: if it answered wrongly
// those tests would prove nothing, so its defaults, its script and its records are pinned here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/fake_claude.h"
#include "support/test_env.h"
#include "zarn/echo_commune.h"

namespace zarn {
namespace fake_claude_e2e_test {

using nlohmann::json;
using testing::FakeClaude;
using testing::HomeTest;
using testing::Ran;
using testing::run_program;

// Two session ids. Only U is ever started, so resuming V hits the unknown-session path.
const std::string U = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string V = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// init_args starts a session under the given id, and resume_args has the same shape with --resume.
// With the program name in front, resume_args becomes 8 argv entries with the id at index 3.
std::vector<std::string> init_args(const std::string& id) {
    return {"-p",   "--session-id",      id,           "--output-format",
            "json", "--permission-mode", "acceptEdits"};
}
std::vector<std::string> resume_args(const std::string& id) {
    return {"-p", "--resume", id, "--output-format", "json", "--permission-mode", "acceptEdits"};
}

class FakeClaudeClient : public HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        fake_ = std::make_unique<FakeClaude>(tmp() / "fake");
    }
    // The copy found first on PATH, as the wrapper finds it.
    Ran run(const std::string& name, const std::vector<std::string>& args,
            const std::string& input = "") {
        // Requiring the hit to be in client_bin_dir makes the test fail if some other client
        // earlier on PATH would be run. On a miss the test records the failure and returns an
        // empty Ran.
        const auto exe = platform::find_program(name);
        EXPECT_TRUE(exe.has_value()) << name;
        if (!exe) return {};
        EXPECT_EQ(exe->parent_path(), testing::client_bin_dir());
        return run_program(*exe, args, input);
    }
    // The position of the first '\n' must equal size-1, so the only newline is the final one and
    // the output is exactly one JSON line.
    static json result_line(const Ran& r) {
        EXPECT_EQ(r.out.back(), '\n');
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
        return json::parse(r.out);
    }
    std::unique_ptr<FakeClaude> fake_;
};

TEST_F(FakeClaudeClient, RemembersItsSessionsAndAnswersMarkersFromTheInput) {
    // One variable is set to "1" and one to "", and ZARN_SESSION_ID is expected to be absent, so
    // the record can be checked for all three states.
    platform::env_set("ZARN_SKIP_RESUME", "1");
    platform::env_set("ZARN_UNDER_WRAPPER", "");
    const Ran init = run("claude", init_args(U), "instructions\nFAKE_NOTIFY: started\n");
    ASSERT_EQ(init.code, 0) << init.err;
    EXPECT_EQ(result_line(init), (json{{"type", "result"},
                                       {"is_error", false},
                                       {"result", "[NOTIFY]started[/NOTIFY]"},
                                       {"session_id", U}}));
    EXPECT_EQ(fake_->sessions(), std::vector<std::string>{U});

    // A message arrives as a one-line envelope: a marker's text ends at the next '<'.
    const Ran resume = run("claude", resume_args(U),
                           "<EVENT type=\"msg\" from=\"bob\">FAKE_REPLY: pong<br>FAKE_MARK "
                           "TODO: later</EVENT>\n");
    ASSERT_EQ(resume.code, 0) << resume.err;
    EXPECT_EQ(result_line(resume)["result"], "[REPLY]pong[/REPLY]\n[TODO]later[/TODO]");
    // This call has no --output-format json and no marker, so the answer is the bare text "ok\n".
    const Ran plain = run("claude", {"-p", "--resume", U}, "nothing to mark");
    EXPECT_EQ(plain.out, "ok\n");

    const auto calls = fake_->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0]["role"], "init");
    EXPECT_EQ(calls[1]["role"], "resume");
    EXPECT_EQ(calls[0]["name"], "claude");
    EXPECT_EQ(calls[0]["stdin"], "instructions\nFAKE_NOTIFY: started\n");
    EXPECT_EQ(calls[1]["argv"].size(), 8u);
    EXPECT_EQ(calls[1]["argv"][3], U);
    // Absent, empty and set are three different answers.
    EXPECT_EQ(calls[0]["env"]["ZARN_SKIP_RESUME"], "1");
    EXPECT_EQ(calls[0]["env"]["ZARN_UNDER_WRAPPER"], "");
    EXPECT_TRUE(calls[0]["env"]["ZARN_SESSION_ID"].is_null());
    EXPECT_LE(calls[0]["start"].get<std::int64_t>(), calls[0]["end"].get<std::int64_t>());
}

// For an unknown session, claude must print the exact error text on stderr, nothing on stdout, and
// exit 1. FAKE_LUMO_ACCEPT_ANY lifts this only for the name lumo, and only while it is set.
TEST_F(FakeClaudeClient, UnknownSessionFailsLikeTheClientUnlessLumoAcceptsAny) {
    platform::env_set("FAKE_LUMO_ACCEPT_ANY", "1");
    const Ran claude = run("claude", resume_args(V), "hello");
    EXPECT_EQ(claude.code, 1);
    EXPECT_EQ(claude.out, "");
    EXPECT_EQ(claude.err, "No conversation found with session ID: " + V + "\n");

    const Ran lumo = run("lumo", resume_args(V), "FAKE_REPLY: via lumo");
    ASSERT_EQ(lumo.code, 0) << lumo.err;
    EXPECT_EQ(result_line(lumo)["result"], "[REPLY]via lumo[/REPLY]");

    platform::env_unset("FAKE_LUMO_ACCEPT_ANY");
    EXPECT_EQ(run("lumo", resume_args(V), "hello").code, 1);
    const auto calls = fake_->calls();
    // All three calls are recorded, the failing ones too, with their exit code stored under
    // "exit".
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1]["name"], "lumo");
    EXPECT_EQ(calls[2]["exit"], 1);
}

TEST_F(FakeClaudeClient, AcceptsOnlyTheCommandLinesTheToolBuilds) {
    // The echo job's command line as the tool builds it.
    const std::vector<std::string> echo =
        echo_commune::build_echo_commune_command("/psyches/t", "/psyches", "/transcripts", {}).args;
    // There are 15 arguments without the program name. The default answer to an echo job is the
    // result "ok".
    ASSERT_EQ(echo.size(), 15u);
    const Ran ok = run("claude", echo, "excerpt");
    EXPECT_EQ(ok.code, 0) << ok.err;
    EXPECT_EQ(result_line(ok)["result"], "ok");

    struct Case {
        std::vector<std::string> args;
        std::string why;
    };
    // Each refused line must exit 1 with stdout empty and stderr "fake claude: <why>". Only json
    // output is accepted, and a --model call that also names a session is refused.
    const std::vector<Case> bad = {
        {{"--session-id", U}, "missing -p"},
        {{"-p"}, "no --session-id, --resume or --model"},
        {{"-p", "--resume", U, "--verbose"}, "unexpected argument: --verbose"},
        {{"-p", "--resume", U, "--output-format", "text"}, "unexpected argument: --output-format"},
        {{"-p", "--resume", U, "--permission-mode", "bypassPermissions"},
         "unexpected argument: --permission-mode"},
        {{"-p", "--resume", U, "--session-id", V}, "unexpected argument: --session-id"},
        {{"-p", "--model", "haiku", "--resume", U}, "an echo job names no session"},
        {{"-p", "--resume"}, "unexpected argument: --resume"},
    };
    for (const auto& c : bad) {
        const Ran r = run("claude", c.args);
        EXPECT_EQ(r.code, 1) << c.why;
        EXPECT_EQ(r.out, "") << c.why;
        EXPECT_EQ(r.err, "fake claude: " + c.why + "\n");
    }
    // Refused calls are no calls.
    EXPECT_EQ(fake_->calls().size(), 1u);
}

// Each call takes the first unused entry whose role, name and stdin_contains all match. "first"
// skips entry 1 (no "second") and entry 2 (not lumo), then takes entry 3. Entry 1 then serves "the
// second one", and the raw entry serves "third".
TEST_F(FakeClaudeClient, ScriptEntriesAreTakenOnceInOrderByNameRoleAndInput) {
    ASSERT_EQ(run("claude", init_args(U)).code, 0);
    fake_->script({{"role", "resume"}, {"stdin_contains", "second"}, {"result", "for second"}});
    fake_->script({{"role", "resume"}, {"name", "lumo"}, {"result", "lumo only"}});
    fake_->script({{"role", "resume"},
                   {"result", "[REPLY]x[/REPLY]"},
                   {"is_error", true},
                   {"exit", 3},
                   {"stderr", "boom\n"}});
    fake_->script({{"role", "resume"}, {"raw", "not json at all"}});

    const Ran first = run("claude", resume_args(U), "first");
    EXPECT_EQ(first.code, 3);
    EXPECT_EQ(first.err, "boom\n");
    EXPECT_EQ(result_line(first), (json{{"type", "result"},
                                        {"is_error", true},
                                        {"result", "[REPLY]x[/REPLY]"},
                                        {"session_id", U}}));
    const Ran second = run("claude", resume_args(U), "the second one");
    EXPECT_EQ(result_line(second)["result"], "for second");
    const Ran third = run("claude", resume_args(U), "third");
    // A raw entry is written verbatim with no newline added, and the exit stays 0.
    EXPECT_EQ(third.out, "not json at all");
    EXPECT_EQ(third.code, 0);
    // Every entry a claude call could take is used up; the lumo one is left, so the default.
    const Ran fourth = run("claude", resume_args(U), "FAKE_REPLY: default");
    EXPECT_EQ(result_line(fourth)["result"], "[REPLY]default[/REPLY]");
}

TEST_F(FakeClaudeClient, FailedInitCreatesNoSession) {
    // A scripted failure on init leaves no session, so a later resume gets the unknown-session
    // error.
    fake_->script({{"role", "init"}, {"exit", 1}, {"stderr", "rate limited\n"}});
    EXPECT_EQ(run("claude", init_args(U)).code, 1);
    EXPECT_TRUE(fake_->sessions().empty());
    EXPECT_EQ(run("claude", resume_args(U)).err,
              "No conversation found with session ID: " + U + "\n");
}

TEST_F(FakeClaudeClient, DelayAndGrandchildAreReal) {
    ASSERT_EQ(run("claude", init_args(U)).code, 0);
    fake_->script({{"role", "resume"}, {"delay_ms", 300}, {"grandchild_sleep_ms", 200}});
    const Ran r = run("claude", resume_args(U), "x");
    EXPECT_EQ(r.code, 0);
    const auto calls = fake_->calls();
    ASSERT_EQ(calls.size(), 2u);
    // start and end are in milliseconds, so a 300 ms delay must show as at least 300 between them.
    EXPECT_GE(calls[1]["end"].get<std::int64_t>() - calls[1]["start"].get<std::int64_t>(), 300);
    // The grandchild told its pid before the client answered.
    const auto pid_file =
        fake_->dir() /
        ("grandchild-" + std::to_string(calls[1]["pid"].get<unsigned long>()) + ".pid");
    EXPECT_TRUE(std::filesystem::exists(pid_file));
}

}  // namespace fake_claude_e2e_test
}  // namespace zarn
