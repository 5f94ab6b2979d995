/*
 * Table-driven checks of the wrapper's client-side helpers: pulling `[NAME]…[/NAME]` markers out
 * of an answer, judging whether a finished client run gave a response, building the child's
 * environment and command lines, converting between steady-clock instants and Unix seconds, and
 * refusing drop-file paths. Each test feeds fixed inputs straight to a free function and compares
 * the result. No fixture or state is shared between the tests.
 */
#include <gtest/gtest.h>

#include <climits>

#include "cli/commands.h"
#include "cli/parser.h"
#include "common/live/claude_client.h"
#include "live/wrapper/control_arms.h"
#include "live/wrapper/echo_fire.h"
#include "live/wrapper/lifecycle.h"
#include "live/wrapper/state.h"
#include "support/shortcuts.h"

namespace zarn {
namespace wrapper_client_test {

using Markers = std::vector<std::pair<std::string, std::string>>;

// A name must start with an upper-case letter and may go on with letters, digits and underscores;
// lower case, a leading digit, attributes or a 33-character name make no marker. The body runs to
// the first close tag of the same name and is trimmed, so "[REPLY] hi [/REPLY]" gives "hi". The
// scan resumes after that close tag, so in "[A]x[B]y[/A]z[/B]" the `[B]` belongs to A's body and B
// is never found.
TEST(ParseMarkers, Table) {
    struct Case {
        std::string in;
        Markers out;
    };
    const std::vector<Case> cases{
        {"[REPLY] hi [/REPLY]", {{"REPLY", "hi"}}},
        {"a[NOTIFY]x\ny\n[/NOTIFY]b[REPLY]z[/REPLY]", {{"NOTIFY", "x\ny"}, {"REPLY", "z"}}},
        {"[REPLY]open only", {}},
        {"[PASSIVE_CONTEXT kind=\"X\"]t[/PASSIVE_CONTEXT]", {}},
        {"[reply]lower[/reply]", {}},
        {"[A_1]v[/A_1]", {{"A_1", "v"}}},
        {"[1A]v[/1A]", {}},
        {std::string("[").append(33, 'A').append("]v[/").append(33, 'A').append("]"), {}},
        {"[REPLY]a[REPLY]b[/REPLY]", {{"REPLY", "a[REPLY]b"}}},
        {"[REPLY][/REPLY]", {{"REPLY", ""}}},
        {"[REPLY]a[/REPLY][REPLY]b[/REPLY]", {{"REPLY", "a"}, {"REPLY", "b"}}},
        {"[A]x[B]y[/A]z[/B]", {{"A", "x[B]y"}}},
        {"[B]1[A]2[/B][/A]", {{"B", "1[A]2"}}},
        {"[/REPLY][REPLY]x[/REPLY]", {{"REPLY", "x"}}},
        {"[REPLY]x[/REPLY", {}},
        {"[REPLY]x[/REPLYY][/REPLY]", {{"REPLY", "x[/REPLYY]"}}},
        {"[REPLY]a[/NOTE][NOTE]b[/REPLY]c[/NOTE]", {{"REPLY", "a[/NOTE][NOTE]b"}}},
        {"[NOTE]n[REPLY]r[/NOTE]s[/REPLY]", {{"NOTE", "n[REPLY]r"}}},
    };
    // Streaming the input names the failing case in the test output.
    for (const auto& c : cases) EXPECT_EQ(claude::parse_markers(c.in), c.out) << c.in;
}

// An answer full of opening tags that are never closed: each one must not cost a search to the
// end of the answer (which would take minutes here), and the marker after them is still found.
TEST(ParseMarkers, ManyUnmatchedOpeningTags) {
    // A close tag with no opening before it is skipped, not treated as an error.
    std::string in = "[/REPLY]";
    for (int i = 0; i < 400000; ++i) in += "[REPLY]";
    in += "[NOTE] kept [/NOTE]";
    // The 800,000 unclosed tags surround the one closed marker, so a scan that restarted a full
    // search at each tag would take minutes to run.
    for (int i = 0; i < 400000; ++i) in += "[NOTE]";
    EXPECT_EQ(claude::parse_markers(in), (Markers{{"NOTE", "kept"}}));
}

TEST(ClientAnswer, WhatCountsAsAResponse) {
    // Builds a run that did start; `err` and `timed_out` default to an ordinary finish.
    auto run = [](int code, std::string out, std::string err = "", bool timed_out = false) {
        ClientRun r;
        r.started = true;
        r.exit_code = code;
        r.out = std::move(out);
        r.err = std::move(err);
        r.timed_out = timed_out;
        return r;
    };
    struct Case {
        ClientRun run;
        std::optional<std::string> response;
        bool missing;
    };
    // In the session-missing case the exit code is 1 and the error text names the session, so no
    // response is given even though `out` holds a result. A run that timed out, was never started,
    // or printed only whitespace also gives no response.
    const std::vector<Case> cases{
        {run(0, R"({"type":"result","is_error":false,"result":"pong"})"), "pong", false},
        {run(0, "log line\n{\"result\":\"x\",\"is_error\":false}\n"), "x", false},
        {run(0, R"({"type":"result","is_error":false,"result":""})"), "", false},
        {run(0, R"({"type":"result","is_error":true,"result":"boom"})"), std::nullopt, false},
        {run(0, "plain text answer"), "plain text answer", false},
        // Answers of an odd form: a repeated key counts by its last copy, a result that is not
        // text is an empty response, only a true is_error withholds it, and an object without
        // a result is raw output.
        {run(0, R"({"result":"old","result":"new"})"), "new", false},
        {run(0, R"({"result":7,"is_error":false})"), "", false},
        {run(0, R"({"result":"kept","is_error":"true"})"), "kept", false},
        {run(0, R"({"type":"result"})"), R"({"type":"result"})", false},
        {run(0, "\xEF\xBB\xBF{\"result\":\"after a byte-order mark\"}"), "after a byte-order mark",
         false},
        {run(0, " \n"), std::nullopt, false},
        {run(1, R"({"result":"x"})", "No conversation found with session ID: u"), std::nullopt,
         true},
        {run(-1, "", "", true), std::nullopt, false},
        {ClientRun{}, std::nullopt, false},
        // Past the nesting bound the answer is not handed to the JSON reader at all.
        {run(0, "{\"result\":\"x\",\"d\":" + std::string(512, '[') + std::string(512, ']') + "}"),
         std::nullopt, false},
        {run(0, "{\"result\":\"x\",\"d\":" + std::string(511, '[') + std::string(511, ']') + "}"),
         "x", false},
        {run(0, "{\"result\":\"x\",\"d\":" + std::string(511, '[') + "1" + std::string(511, ']') +
                    "}"),
         "x", false},
    };
    // `out` and `err` are streamed so a failure shows which case broke.
    for (const auto& c : cases) {
        const auto a = read_client_answer(c.run);
        EXPECT_EQ(a.response, c.response) << c.run.out;
        EXPECT_EQ(a.session_missing, c.missing) << c.run.err;
    }
    // An answer cut at the size bound is none, whatever its start looks like.
    ClientRun cut = run(0, R"({"result":"x"})");
    // This flag alone decides the outcome: the text itself would parse as the response "x".
    cut.out_over_limit = true;
    const auto a = read_client_answer(cut);
    EXPECT_FALSE(a.response.has_value());
    EXPECT_TRUE(a.over_limit);
}

// The session id is dropped and any existing skip-resume entry is replaced by "1", appended last.
// All other pairs keep their order.
TEST(ClientEnv, DropsSelfSessionAndSetsSkipResume) {
    const EnvPairs caller{
        {"PATH", "/bin"}, {"ZARN_SESSION_ID", "s"}, {"ZARN_SKIP_RESUME", "0"}, {"HOME", "/h"}};
    EXPECT_EQ(client_env(caller),
              (EnvPairs{{"PATH", "/bin"}, {"HOME", "/h"}, {"ZARN_SKIP_RESUME", "1"}}));
    // The name rule is Windows' everywhere: another letter case is the same variable.
    const auto lower = client_env({{"zarn_session_id", "s"}});
    EXPECT_EQ(lower, (EnvPairs{{"ZARN_SKIP_RESUME", "1"}}));
}

// Each rejected string holds a character that cmd.exe treats specially: a quote, `%`, `!`, `^`,
// `&`, `|`, a redirection sign or a line break.
TEST(ClientArgs, CmdSafetyAndUuid) {
    EXPECT_TRUE(cmd_safe_args(resume_client_args("12345678-1234-1234-1234-123456789012")));
    for (const std::string bad :
         {"a\"b", "100%", "hi!", "a^b", "a&b", "a|b", "<x", "x>", "a\nb", "a\rb"}) {
        EXPECT_FALSE(cmd_safe_args({"-p", bad})) << bad;
    }
    const auto u = new_uuid_v4();
    EXPECT_EQ(u.size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 is the version digit, which is 4 for a random UUID.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(u, new_uuid_v4());
}

// The command lines the wrapper builds for its own children parse back to what was meant,
// also for ids that look like options.
std::vector<std::string> with_program(std::vector<std::string> args) {
    // The parser reads its arguments after a program name in position 0, as in a real argv.
    args.insert(args.begin(), "zarn");
    return args;
}

TEST(ChildCommandLines, ParseBack) {
    // "-x" and "--all" would be read as options if the builders did not guard them.
    for (const std::string id : {"-x", "--all", "t"}) {
        auto poll = cli::parse_cli(with_program(inner_poll_args(id + "-psyche", 60)));
        ASSERT_TRUE(std::holds_alternative<cli::Cli>(poll)) << id;
        const auto& p = std::get<cli::Poll>(*std::get<cli::Cli>(poll).command);
        EXPECT_EQ(p.id, id + "-psyche");
        EXPECT_EQ(p.mode, "listen");
        EXPECT_TRUE(p.psyche);
        EXPECT_EQ(p.pulse_interval, std::optional<std::uint64_t>(60));
        // All four force/forward combinations must survive the round trip through the parser.
        for (const bool force : {false, true}) {
            for (const bool fwd : {false, true}) {
                auto echo = cli::parse_cli(
                    with_program(build_inner_argv(id, id, id + "-psyche", force, fwd)));
                ASSERT_TRUE(std::holds_alternative<cli::Cli>(echo)) << id;
                const auto& e = std::get<cli::EchoCommune>(*std::get<cli::Cli>(echo).command);
                EXPECT_EQ(e, (cli::EchoCommune{force, fwd, id, id, id + "-psyche"}));
            }
        }
    }
}

// `instant_to_epoch_at` subtracts the instant's distance before `now` from `unix_now`, so 90 s
// back gives 1,699,999,910. A future instant is clamped to `unix_now`.
TEST(Lifecycle, EpochConversions) {
    const Instant now{std::chrono::hours(10)};
    const std::int64_t unix_now = 1'700'000'000;
    EXPECT_EQ(instant_to_epoch_at(now - std::chrono::seconds(90), now, unix_now), unix_now - 90);
    EXPECT_EQ(instant_to_epoch_at(now + std::chrono::seconds(5), now, unix_now), unix_now);
    struct Case {
        std::int64_t epoch;
        Instant expected;
    };
    // A future epoch maps to `now` itself. So do INT64_MIN, -10^12 and, below, 400 years before an
    // instant half-way through the clock's range: each is so far back that the span cannot be
    // taken from the instant. A 20-year gap converts exactly.
    const std::vector<Case> cases{
        {unix_now - 90, now - std::chrono::seconds(90)},
        {unix_now, now},
        {9'999'999'999, now},
        {unix_now - 20LL * 365 * 86400, now - std::chrono::seconds(20LL * 365 * 86400)},
        {INT64_MIN, now},
        {INT64_MIN + 1, now},
        {-1'000'000'000'000LL, now},
    };
    for (const auto& c : cases)
        EXPECT_EQ(epoch_to_instant_at(c.epoch, now, unix_now), c.expected) << c.epoch;
    const Instant far{Instant::duration::max() / 2};
    EXPECT_EQ(epoch_to_instant_at(unix_now - 400LL * 365 * 86400, far, unix_now), far);
    const auto real = std::chrono::steady_clock::now();
    const auto back = epoch_to_instant(instant_to_epoch(real));
    // Each direction reads the wall and steady clocks separately, in whole seconds, so the round
    // trip is only checked to within 2 s.
    EXPECT_LE(std::chrono::abs(back - real), std::chrono::seconds(2));
}

// Only an absolute path naming a file directly inside a `.claude` directory, called
// "<id>-<kind>.md" for the given id and kind, is accepted. A `.` or `..` component, a relative
// path, a subdirectory, another id or another kind is refused.
TEST(DropPath, Refusals) {
    struct Case {
        std::string path, kind;
        bool ok;
    };
    const std::vector<Case> cases{
        {"/p/.claude/t-commune.md", "commune", true},
        {"/p/.claude/t-signoff.md", "signoff", true},
        {"/p/.claude/../../notes-commune.md", "commune", false},
        {"/p/.claude/./t-commune.md", "commune", false},
        {"p/.claude/t-commune.md", "commune", false},
        {"/p/claude/t-commune.md", "commune", false},
        {"/p/.claude/x/t-commune.md", "commune", false},
        {"/p/.claude/u-commune.md", "commune", false},
        {"/p/.claude/t-signoff.md", "commune", false},
    };
    for (const auto& c : cases) {
#ifdef _WIN32
        // On Windows a path with no drive letter is not absolute, so each case is prefixed with
        // one.
        const std::string path = "C:" + c.path;
#else
        const std::string path = c.path;
#endif
        // An empty optional means the path was accepted; a value holds the reason for refusal.
        EXPECT_EQ(!drop_path_refusal(c.kind, path, "t", native_path_rules()).has_value(), c.ok)
            << path;
    }
}

}  // namespace wrapper_client_test
}  // namespace zarn
