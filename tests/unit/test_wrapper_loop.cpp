#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>

#include "common/home/zarnery.h"
#include "live/wrapper/state.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/scripted_wrapper_ports.h"
#include "support/test_env.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace zarn {
namespace wrapper_loop_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// One scripted inner poll: its exit code and output, and what happens while it "waits".
struct Poll {
    Poll(int c, std::string o, std::function<void()> d = {})
        : code(c), out(std::move(o)), during(std::move(d)) {}
    int code = 0;
    std::string out;
    std::function<void()> during;
};

struct Delivery {
    std::string to, from, body;
};

// A wrapper whose every effect is scripted and recorded. Runs end when the script does: an
// exhausted poll script removes `ready` and prints nothing.
class WrapperLoop : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        fs::create_directories(perch_dir("t-psyche"));
        write_file(ready_file("t-psyche"), "");
    }

    WrapperPorts ports() {
        WrapperPorts p;
        auto& cl = testing::script_client(p);
        auto& pr = testing::script_processes(p);
        auto& ck = testing::script_clock(p);
        auto& ms = testing::script_messaging(p);
        pr.on_capture = [this](const fs::path&, const std::vector<std::string>& args,
                               const EnvPairs& env) -> Result<CapturedOutput> {
            poll_args.push_back(args);
            poll_envs.push_back(env);
            if (polls.empty()) {
                fs::remove(ready_file("t-psyche"));
                return CapturedOutput{"", "", 1};
            }
            Poll next = polls.front();
            polls.pop_front();
            if (next.during) next.during();
            return CapturedOutput{next.out, "", next.code};
        };
        cl.on_run = [this](const ClientCall& call) {
            calls.push_back(call);
            const auto kept = read_inflight(inflight_file());
            kept_at_call.push_back(kept ? kept->tries : 0);
            ClientRun run;
            if (answers.empty()) {
                run.started = true;
                run.exit_code = 0;
                run.out = R"({"type":"result","is_error":false,"result":""})";
                return run;
            }
            run = answers.front();
            answers.pop_front();
            return run;
        };
        ms.on_deliver = [this](std::string_view to, std::string_view from, std::string_view body) {
            deliveries.push_back({std::string(to), std::string(from), std::string(body)});
            kept_at_delivery.push_back(fs::exists(inflight_file()));
        };
        pr.on_spawn_detached = [this](const fs::path&, const std::vector<std::string>& args,
                                      const EnvPairs&) -> Result<std::uint32_t> {
            detached.push_back(args);
            return 4242u;
        };
        ck.on_sleep = [this](std::chrono::milliseconds d) { slept.push_back(d); };
        ck.on_now = [this] { return clock; };
        pr.on_environment = [] {
            return EnvPairs{
                {"PATH", "/bin"}, {"zarn_under_wrapper", "0"}, {"ZARN_SESSION_ID", "self"}};
        };
        pr.on_handoff_target = [this]() { return handoff_target; };
        pr.on_exit_process = [](int) { FAIL() << "no process exit expected"; };
        cl.on_version_memory = [this](const std::string&, std::uint32_t g) {
            versioned.push_back(g);
        };
        ms.on_fold_pending = [this](const fs::path& base, const std::string& id) {
            folded.emplace_back(base, id);
        };
        p.check_orphan = [](const OrphanWatch&) { return false; };
        p.fire_echo_commune_if_due = [](const CadenceTurn&) {};
        p.perform_wrapper_handoff = [this](const WrapperHandoff&, const fs::path& t) {
            handoffs.push_back(t);
        };
        cl.on_passive_context = [](const std::string&) { return std::string("\n[PASSIVE]\n"); };
        p.select_pulse_period = [](std::optional<std::uint64_t>& next_pulse_override,
                                   std::uint64_t period) {
            next_pulse_override.reset();
            return period;
        };
        // Two short stand-ins for a request and a drop; every other message meets the real
        // table of arms.
        ms.on_decide_control = [](std::string_view m, std::string_view self) {
            ControlVerdict v;
            if (m.starts_with("FIRE ")) {
                v.arm = &control_arms()[1];
                v.found.echo =
                    FireEchoCommuneRequest{"12345678-1234-1234-1234-123456789012", true, "clear"};
            } else if (m == "DROP signoff") {
                v.arm = &control_arms()[2];
                // Absolute in the system's own form, and naming no file.
                v.found.drop =
                    FileDrop{"signoff", platform::is_windows() ? "C:/nowhere/.claude/t-signoff.md"
                                                               : "/nowhere/.claude/t-signoff.md"};
            } else {
                v = decide_control(m, self);
            }
            return v;
        };
        ms.on_compose_commune_payload = [](std::string_view ts, std::string_view body) {
            return "<EVENT type=\"commune\" timestamp=\"" + std::string(ts) + "\">" +
                   std::string(body) + "</EVENT>";
        };
        return p;
    }

    WrapperState make() {
        auto s = WrapperState::make("t", 60, 1, "t-psyche-1-00-00", ports());
        s.exe = "/opt/zarn";
        return s;
    }

    static fs::path inflight_file() { return perch_dir("t-psyche") / INFLIGHT_FILE; }
    std::string log_text() const { return read_file(perch_dir("t-psyche") / "wrapper.log"); }
    bool logged(const std::string& line) const {
        return log_text().find(line) != std::string::npos;
    }
    // Client calls that carried `needle` on standard input.
    int calls_with(const std::string& needle) const {
        int n = 0;
        for (const auto& c : calls) n += c.input.find(needle) != std::string::npos;
        return n;
    }
    static ClientRun answer(const std::string& result, int code = 0, const std::string& err = "") {
        ClientRun r;
        r.started = true;
        r.exit_code = code;
        r.err = err;
        if (code == 0)
            r.out = R"({"type":"result","is_error":false,"result":)" + nlohmann_quote(result) + "}";
        return r;
    }
    static std::string nlohmann_quote(const std::string& s) {
        std::string q = "\"";
        for (char c : s) {
            if (c == '"' || c == '\\') q += '\\';
            if (c == '\n') {
                q += "\\n";
                continue;
            }
            q += c;
        }
        return q + "\"";
    }

    // The try count the in-flight file held as each client call began (0: no file), and whether
    // it was still there as each delivery went out.
    std::vector<std::uint32_t> kept_at_call;
    std::vector<bool> kept_at_delivery;
    std::deque<Poll> polls;
    std::deque<ClientRun> answers;
    std::vector<std::vector<std::string>> poll_args;
    std::vector<EnvPairs> poll_envs;
    std::vector<ClientCall> calls;
    std::vector<Delivery> deliveries;
    std::vector<std::vector<std::string>> detached;
    std::vector<std::chrono::milliseconds> slept;
    std::vector<std::uint32_t> versioned;
    std::vector<std::pair<fs::path, std::string>> folded;
    std::vector<fs::path> handoffs;
    std::optional<fs::path> handoff_target;
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1000)};
};

const std::string MSG = R"(<EVENT type="msg" from="bob">hi</EVENT>)";

TEST_F(WrapperLoop, BlankOutputsCountOnlyInARow) {
    // Two blanks, a message, two blanks: the count starts again, so the wrapper runs on to the
    // last message, during whose poll `ready` goes.
    polls = {{0, ""}, {1, " \n"}, {0, MSG},
             {0, ""}, {0, "\t"},  {0, MSG, [] { fs::remove(ready_file("t-psyche")); }}};
    auto s = make();
    s.run();
    EXPECT_EQ(poll_args.size(), 6u);
    EXPECT_FALSE(logged("too many times in a row"));
    EXPECT_EQ(calls_with("hi</EVENT>"), 2);
}

TEST_F(WrapperLoop, ThirdBlankInARowEndsWhileReadyExists) {
    polls = {{0, ""}, {0, ""}, {0, ""}, {0, MSG}};
    auto s = make();
    s.run();
    EXPECT_EQ(poll_args.size(), 3u);
    EXPECT_TRUE(
        logged("poll returned empty stdout (consecutive_empty=3/3, re-checking ready file and "
               "re-arming)"));
    EXPECT_TRUE(logged(
        "poll returned empty stdout too many times in a row, exiting loop as safety backstop"));
    EXPECT_FALSE(fs::exists(ready_file("t-psyche")));  // the clean-up soft-stopped the perch
}

TEST_F(WrapperLoop, DeferredHandOverWithAndWithoutTarget) {
    struct Case {
        std::optional<fs::path> target;
        std::string line;
    };
    for (const auto& c : std::vector<Case>{
             {std::nullopt,
              "HANDOFF wrapper (from defer): handoff_available now None — race? continuing"},
             {fs::path("/new/zarn"),
              "HANDOFF wrapper (from defer): spawn failed, continuing as self"}}) {
        SetUp();
        polls = {{2, "", [&] { handoff_target = c.target; }}, {2, ""}, {2, ""}};
        handoff_target.reset();
        handoffs.clear();
        poll_args.clear();
        auto s = make();
        s.run();
        EXPECT_TRUE(logged("poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff"));
        EXPECT_TRUE(logged(c.line));
        // Each deferral counts as a blank output: the third ends the loop.
        EXPECT_TRUE(logged("too many times in a row"));
        if (c.target) {
            // Asked at the top of each later turn and after each deferral.
            EXPECT_GE(handoffs.size(), 3u);
            EXPECT_EQ(handoffs.front(), *c.target);
        } else {
            EXPECT_TRUE(handoffs.empty());
        }
        fs::remove(perch_dir("t-psyche") / "wrapper.log");
    }
}

TEST_F(WrapperLoop, InnerPollArgumentsAndEnvironment) {
    polls = {{0, MSG}};
    auto s = make();
    s.run();
    ASSERT_FALSE(poll_args.empty());
    EXPECT_EQ(poll_args[0], (std::vector<std::string>{"poll", "--psyche", "--pulse-interval", "60",
                                                      "--once", "--", "t-psyche", "listen"}));
    // Each marker once, "1": under a wrapper, and the wrapper looked for a newer version this
    // turn.
    for (const char* name : {"ZARN_UNDER_WRAPPER", "ZARN_WRAPPER_LOOKED"}) {
        int marks = 0;
        for (const auto& [k, v] : poll_envs[0]) {
            if (env_key_eq(k, name)) {
                ++marks;
                EXPECT_EQ(v, "1") << name;
            }
        }
        EXPECT_EQ(marks, 1) << name;
    }
    // The client never sees Self's session id, and is told not to pick a session.
    for (const auto& c : calls) {
        for (const auto& [k, v] : c.env) EXPECT_NE(k, "ZARN_SESSION_ID");
        EXPECT_EQ(c.cwd, psyche_dir());
    }
}

TEST_F(WrapperLoop, ColdStartInitsThenResumesWithPassiveBlock) {
    polls = {{0, MSG}};
    auto s = make();
    s.run();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].args[1], "--session-id");
    const auto uuid = calls[0].args[2];
    EXPECT_EQ(calls[1].args, resume_client_args(uuid));
    EXPECT_EQ(calls[1].input, MSG + "\n[PASSIVE]\n");
    EXPECT_EQ(s.gen, 2u);
    EXPECT_EQ(versioned, (std::vector<std::uint32_t>{2}));
    EXPECT_TRUE(logged("wrapper started gen=1 session=t-psyche-1-00-00 handoff_hydrated=false"));
}

TEST_F(WrapperLoop, FailedInitChangesNothingAndTheResumeInitsAgain) {
    answers = {answer("", 1), answer("")};  // init fails; the resume's own init succeeds
    polls = {{0, MSG}};
    auto s = make();
    s.run();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].args[1], "--session-id");
    EXPECT_EQ(calls[1].args[1], "--session-id");
    EXPECT_EQ(calls[2].args[1], "--resume");
    EXPECT_EQ(calls[2].args[2], calls[1].args[2]);
    EXPECT_EQ(versioned.size(), 1u);
}

TEST_F(WrapperLoop, AClientThatCannotStartIsLoggedWithItsReason) {
    ClientRun refused;
    refused.failure = "refused to run claude.cmd through cmd.exe";
    answers = {refused};
    polls = {{0, MSG}};
    auto s = make();
    s.run();
    EXPECT_TRUE(
        logged("[PSYCHE] client claude not started: refused to run claude.cmd through cmd.exe"));
    EXPECT_TRUE(logged("[PSYCHE] init_session failed exit=-1"));
}

TEST_F(WrapperLoop, ReplyTargets) {
    struct Case {
        std::string message;
        std::optional<std::string> target;  // nullopt: skipped
    };
    const std::vector<Case> cases{
        {MSG, "bob"},
        {"PULSE_TRIGGER", "t"},
        {R"(<EVENT type="echo_commune" from="t-psyche">brief</EVENT>)", "t"},
        {R"(<EVENT type="alarm" from="t-psyche">wake</EVENT>)", "t"},
        {R"(<EVENT type="msg" from="carol-psyche">x</EVENT>)", "carol-psyche"},
        {R"(<EVENT type="msg" from="../etc">x</EVENT>)", std::nullopt},
        {R"(<EVENT type="msg" from="a b">x</EVENT>)", std::nullopt},
    };
    for (const auto& c : cases) {
        SetUp();
        deliveries.clear();
        calls.clear();
        polls = {{0, c.message}};
        answers = {answer(""),
                   answer("[REPLY] pong [/REPLY][NOTIFY]heads up[/NOTIFY][MOOD]ok[/MOOD]")};
        auto s = make();
        s.run();
        std::vector<std::string> to;
        for (const auto& d : deliveries) {
            EXPECT_EQ(d.from, "t-psyche");
            to.push_back(d.to + ":" + d.body);
        }
        std::vector<std::string> expected;
        if (c.target) expected.push_back(*c.target + ":pong");
        expected.push_back("t:heads up");
        EXPECT_EQ(to, expected) << c.message;
        EXPECT_TRUE(logged("[MARKER] unknown marker type: MOOD"));
        if (!c.target) {
            EXPECT_TRUE(logged("[MARKER] REPLY target invalid, skipped"));
        }
        fs::remove(perch_dir("t-psyche") / "wrapper.log");
    }
}

TEST_F(WrapperLoop, PulseWithoutResponseRunsRecoveryAndLatchesLumo) {
    polls = {{0, "noise\n   PULSE_TRIGGER\r\n"}, {0, MSG}};
    // init, resume, its retry, tier 1, tier 2 (lumo answers), then the next message.
    answers = {answer(""), answer("", 1), answer("", 1), answer("", 1), answer("back")};
    auto s = make();
    s.run();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[3].program, "claude");
    EXPECT_EQ(calls[4].program, "lumo");
    EXPECT_EQ(calls[5].program, "lumo");  // the latch holds for every later call
    EXPECT_EQ(s.cli_binary, "lumo");
    EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{RESUME_RETRY_DELAY, RECOVERY_DELAY}));
}

TEST_F(WrapperLoop, RecoveryStartsAFreshSessionOnlyWhenTheSessionIsGone) {
    for (const bool gone : {false, true}) {
        SetUp();
        calls.clear();
        const std::string err = gone ? "No conversation found with session ID: x" : "overloaded";
        polls = {{0, "PULSE_TRIGGER"}};
        answers = {answer(""), answer("", 1, err), answer("", 1, err), answer("", 1, err),
                   answer("", 1, err)};
        auto s = make();
        s.run();
        int inits = 0;
        for (const auto& c : calls) inits += c.args[1] == "--session-id";
        EXPECT_EQ(inits, gone ? 2 : 1);
        EXPECT_EQ(s.cli_binary, "claude");
    }
}

TEST_F(WrapperLoop, TimedOutResumeIsNotRepeated) {
    ClientRun timed_out;
    timed_out.started = true;
    timed_out.timed_out = true;
    answers = {answer(""), timed_out};
    polls = {{0, MSG}};
    auto s = make();
    s.run();
    // Not within its turn; the next turn offers the kept message once more, and that answer ends
    // it.
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls_with("hi</EVENT>"), 2);
    EXPECT_TRUE(slept.empty());
}

TEST_F(WrapperLoop, ControlMessagesReachTheClientOnlyAfterAFailedFinalRun) {
    const std::string signoff =
        R"(<EVENT type="init_signoff" timestamp="t">Signoff initiated by Self</EVENT>)";
    // A failed final run: the envelope goes on as an ordinary message.
    polls = {{0, signoff}};
    answers = {answer(""), answer("", 1), answer("")};
    auto s = make();
    s.run();
    EXPECT_EQ(calls_with("Signoff initiated by Self"), 2);
    EXPECT_TRUE(logged("[PSYCHE] final_session exit=1"));

    // A good final run ends the loop; nothing more reaches the client.
    SetUp();
    calls.clear();
    polls = {{0, signoff}, {0, MSG}};
    answers = {answer(""), answer("bye")};
    auto s2 = make();
    s2.run();
    EXPECT_EQ(calls_with("Signoff initiated by Self"), 1);
    EXPECT_EQ(calls_with("hi</EVENT>"), 0);
    EXPECT_TRUE(logged("[PSYCHE] final run done, wrapper exiting"));
}

TEST_F(WrapperLoop, EchoRequestStartsForcedCommuneAndNeverReachesPsyche) {
    polls = {{0, "FIRE now"}, {0, MSG}};
    auto s = make();
    s.run();
    EXPECT_EQ(calls_with("FIRE now"), 0);
    ASSERT_EQ(detached.size(), 1u);
    EXPECT_EQ(detached[0],
              (std::vector<std::string>{"_echo-commune", "--force", "--forward-to-self", "--",
                                        "12345678-1234-1234-1234-123456789012", "t", "t-psyche"}));
    EXPECT_TRUE(logged("[ECHO-FIRE] started _echo-commune pid=4242"));
    EXPECT_TRUE(logged("poll iteration 2 starting"));
}

TEST_F(WrapperLoop, ReadyRemovedAtEachCheckEndsTheLoop) {
    const auto drop_ready = [] { fs::remove(ready_file("t-psyche")); };
    struct Case {
        std::deque<Poll> polls;
        std::size_t polls_run;
        std::string last_line;
    };
    std::vector<Case> cases{
        // Removed while a control message's poll waited: noticed at the next turn's check.
        {{{0, "FIRE x", drop_ready}, {0, MSG}}, 1, "ready file gone before poll, exiting"},
        {{{0, "", drop_ready}, {0, MSG}}, 1, "ready file gone after empty poll, exiting"},
        // After a message: the end check leaves without a line of its own.
        {{{0, MSG, drop_ready}, {0, MSG}}, 1, "poll returned"},
    };
    for (auto& c : cases) {
        SetUp();
        fs::create_directories(perch_dir("t-psyche"));
        write_file(perch_dir("t-psyche") / ".has-messages", "");
        poll_args.clear();
        polls = c.polls;
        auto s = make();
        s.run();
        EXPECT_EQ(poll_args.size(), c.polls_run) << c.last_line;
        EXPECT_TRUE(logged(c.last_line));
        // The clean-up ran: it removes the other markers as well.
        EXPECT_FALSE(fs::exists(perch_dir("t-psyche") / ".has-messages"));
        fs::remove(perch_dir("t-psyche") / "wrapper.log");
    }
}

TEST_F(WrapperLoop, SignoffDropWithFailedFinalRunIsFoldedAndEndsTheLoop) {
    polls = {{0, "DROP signoff"}, {0, MSG}};
    auto s = make();
    s.run();
    // The path is refused (no such file under a real .claude here): nothing is folded.
    EXPECT_TRUE(logged("[FILE-DROP] read failed kind=signoff"));
}

TEST_F(WrapperLoop, ProcessFileDropConsumesOnlyWhatReachedPsyche) {
    const fs::path claude = tmp() / "proj" / ".claude";
    fs::create_directories(claude);
    const fs::path commune = claude / "t-commune.md";
    const fs::path signoff = claude / "t-signoff.md";
    struct Case {
        std::string kind;
        ClientRun reply;
        bool rewrite_during_call;
        FileDropOutcome outcome;
        bool deleted;
        bool folded;
    };
    const std::vector<Case> cases{
        {"commune", answer("ok"), false, FileDropOutcome::Continue, true, false},
        {"commune", answer("", 1), false, FileDropOutcome::Continue, false, false},
        {"commune", answer("ok"), true, FileDropOutcome::Continue, false, false},
        {"signoff", answer("bye"), false, FileDropOutcome::BreakLoop, true, false},
        {"signoff", answer("", 1), false, FileDropOutcome::BreakLoop, false, true},
    };
    for (const auto& c : cases) {
        const fs::path file = c.kind == "commune" ? commune : signoff;
        write_file(file, "line one\nline two");
        folded.clear();
        calls.clear();
        auto s = make();
        s.session_uuid = "12345678-1234-1234-1234-123456789012";
        answers = {c.reply, c.reply};  // a failed resume is tried once more
        if (c.rewrite_during_call) {
            auto inner = ports().client;
            WrapperPorts p = ports();
            testing::script_client(p).on_run = [&, inner](const ClientCall& call) {
                write_file(file, "line one\nline two and more");
                return inner->run(call);
            };
            s = WrapperState::make("t", 60, 1, "n", p);
            s.session_uuid = "12345678-1234-1234-1234-123456789012";
        }
        EXPECT_EQ(s.process_file_drop(c.kind, file.string()), c.outcome) << c.kind;
        EXPECT_EQ(!fs::exists(file), c.deleted) << c.kind << " " << c.reply.exit_code;
        EXPECT_EQ(folded.size(), c.folded ? 1u : 0u);
        if (c.folded) {
            EXPECT_EQ(folded[0], std::make_pair(tmp() / "proj", std::string("t")));
        }
        ASSERT_FALSE(calls.empty());
        if (c.kind == "signoff") {
            EXPECT_NE(calls[0].input.find("FINAL COMMUNE:<br>line one\nline two"),
                      std::string::npos);
        } else {
            EXPECT_NE(calls[0].input.find("<EVENT type=\"commune\" timestamp=\""),
                      std::string::npos);
        }
        fs::remove(file);
    }
}

TEST_F(WrapperLoop, ProcessFileDropRefusesWhatSelfNeverAnnounces) {
    const fs::path claude = tmp() / "proj" / ".claude";
    fs::create_directories(claude);
    const fs::path real = claude / "t-commune.md";
    write_file(real, "secret");
    const fs::path other = tmp() / "proj" / "notes-commune.md";
    write_file(other, "not a drop");
    std::vector<std::pair<std::string, std::string>> refused{
        {"commune", (claude / ".." / ".claude" / "t-commune.md").string()},
        {"commune", (tmp() / "proj" / ".claude" / "u-commune.md").string()},
        {"commune", "proj/.claude/t-commune.md"},
    };
    // A link in the drop's place (wine cannot make one; there the case is left out).
    std::error_code link_error;
    fs::create_symlink(other, claude / "t-signoff.md", link_error);
    if (!link_error) refused.push_back({"signoff", (claude / "t-signoff.md").string()});
#ifndef _WIN32
    ASSERT_EQ(::mkfifo((tmp() / "fifo").c_str(), 0600), 0);
    fs::create_directories(tmp() / "f" / ".claude");
    fs::rename(tmp() / "fifo", tmp() / "f" / ".claude" / "t-commune.md");
    refused.push_back({"commune", (tmp() / "f" / ".claude" / "t-commune.md").string()});
#endif
    // Control characters of a path a message brought never reach the log as they are.
    const std::string escape = platform::path_to_utf8(tmp()) + "/x\x1b[2J\n/.claude/u-commune.md";
    refused.push_back({"commune", escape});
    auto s = make();
    for (const auto& [kind, path] : refused) {
        EXPECT_EQ(s.process_file_drop(kind, path), FileDropOutcome::Continue) << path;
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(read_file(real), "secret");
    EXPECT_EQ(read_file(other), "not a drop");
    EXPECT_TRUE(logged("[FILE-DROP] rejected kind=commune path="));
    EXPECT_TRUE(logged("path=" + platform::path_to_utf8(tmp()) + "/x?[2J?/.claude/u-commune.md ("));
    EXPECT_EQ(log_text().find('\x1b'), std::string::npos);
    if (!link_error) {
        EXPECT_TRUE(fs::is_symlink(claude / "t-signoff.md"));
        EXPECT_TRUE(logged("(it is a symbolic link)"));
    }
}

TEST_F(WrapperLoop, DailyRefreshStartsAFreshSession) {
    polls = {{0, MSG, [this] { clock += std::chrono::hours(25); }}, {0, MSG}};
    auto s = make();
    s.run();
    int inits = 0;
    for (const auto& c : calls) inits += c.args[1] == "--session-id";
    EXPECT_EQ(inits, 2);
    EXPECT_TRUE(logged("24h daily refresh: starting fresh session (re-injecting psyche.md)"));
}

ClientRun failed_run(const std::string& kind) {
    ClientRun r;
    if (kind == "exit 1") {
        r.started = true;
        r.exit_code = 1;
    } else if (kind == "time-out") {
        r.started = true;
        r.timed_out = true;
    } else {
        r.failure = "no claude on PATH";
    }
    return r;
}

TEST_F(WrapperLoop, AMessageWithoutAnswerIsKeptAndOfferedAgainBeforeThePoll) {
    polls = {{0, MSG}};
    // init; two turns without an answer (each resume tried twice); then the answer.
    answers = {answer(""),    answer("", 1), answer("", 1),
               answer("", 1), answer("", 1), answer("[REPLY]pong[/REPLY]")};
    auto s = make();
    s.run();
    EXPECT_EQ(calls_with("hi</EVENT>"), 5);
    // The file named the message, with the turn's try, before each call of it.
    EXPECT_EQ(kept_at_call, (std::vector<std::uint32_t>{0, 1, 1, 2, 2, 3}));
    // No new message was taken while one was kept: the only other poll is the one after the answer.
    EXPECT_EQ(poll_args.size(), 2u);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].to, "bob");
    EXPECT_EQ(deliveries[0].body, "pong");
    // Removed only once the answer's markers were handled.
    EXPECT_EQ(kept_at_delivery, std::vector<bool>{true});
    EXPECT_FALSE(fs::exists(inflight_file()));
    EXPECT_TRUE(logged("[INFLIGHT] no answer (try 1/3), message kept for the next turn"));
    EXPECT_TRUE(logged("[INFLIGHT] offering the kept message again (try 3/3, "));
}

TEST_F(WrapperLoop, AfterThreeTurnsWithoutAnswerTheSenderAndSelfAreTold) {
    struct Case {
        std::string failure;
        int calls_per_turn;
    };
    // A call that ran into the time limit is not repeated within its turn; a client that cannot
    // start never gets as far as the resume.
    for (const auto& c : std::vector<Case>{{"exit 1", 2}, {"time-out", 1}, {"cannot start", 0}}) {
        SetUp();
        calls.clear();
        deliveries.clear();
        poll_args.clear();
        polls = {{0, MSG}};
        answers = {c.failure == "cannot start" ? failed_run(c.failure) : answer("")};
        for (int i = 0; i < 20; ++i) answers.push_back(failed_run(c.failure));
        auto s = make();
        s.run();
        EXPECT_EQ(calls_with("hi</EVENT>"), 3 * c.calls_per_turn) << c.failure;
        const std::string notice = "Psyche of t could not answer a message after 3 tries: " + MSG;
        std::vector<std::string> told;
        for (const auto& d : deliveries) {
            EXPECT_EQ(d.from, "t-psyche");
            EXPECT_EQ(d.body, notice);
            told.push_back(d.to);
        }
        EXPECT_EQ(told, (std::vector<std::string>{"bob", "t"})) << c.failure;
        EXPECT_FALSE(fs::exists(inflight_file())) << c.failure;
        // Given up, the wrapper takes new messages again.
        EXPECT_EQ(poll_args.size(), 2u) << c.failure;
        fs::remove(perch_dir("t-psyche") / "wrapper.log");
    }
}

TEST_F(WrapperLoop, TheGiveUpNoticeGoesToSelfOnceAndNeverToPsycheItself) {
    struct Case {
        std::string message;
        std::vector<std::string> told;
    };
    const std::vector<Case> cases{
        {R"(<EVENT type="msg" from="t">from Self</EVENT>)", {"t"}},
        {R"(<EVENT type="echo_commune" from="t-psyche">brief</EVENT>)", {"t"}},
        {"no envelope at all", {"t"}},
        {R"(<EVENT type="msg" from="../x">bad sender</EVENT>)", {"t"}},
        {R"(<EVENT type="msg" from="carol-psyche">question</EVENT>)", {"carol-psyche", "t"}},
        // Another failing Psyche's own notice is not answered with one: the two would trade
        // notices for as long as both fail.
        {R"(<EVENT type="msg" from="carol-psyche">Psyche of carol could not answer a message after 3 tries: x</EVENT>)",
         {"t"}},
    };
    for (const auto& c : cases) {
        SetUp();
        deliveries.clear();
        polls = {{0, c.message}};
        answers = {answer("")};
        for (int i = 0; i < 6; ++i) answers.push_back(answer("", 1));
        auto s = make();
        s.run();
        std::vector<std::string> told;
        for (const auto& d : deliveries) told.push_back(d.to);
        EXPECT_EQ(told, c.told) << c.message;
    }
}

TEST_F(WrapperLoop, ALeftoverMessageIsHandedToPsycheBeforeAnyPoll) {
    // Left by a wrapper that ended during its first try, and by one that ended during its last.
    for (const std::uint32_t tries : {1u, 3u}) {
        SetUp();
        calls.clear();
        deliveries.clear();
        poll_args.clear();
        ASSERT_TRUE(write_inflight(inflight_file(), {MSG, tries}));
        polls = {{0, R"(<EVENT type="msg" from="carol">later</EVENT>)"}};
        answers = {answer(""), answer(tries == 1 ? "[REPLY]pong[/REPLY]" : ""), answer("")};
        auto s = make();
        s.run();
        std::vector<std::string> told;
        for (const auto& d : deliveries) told.push_back(d.to + ":" + d.body);
        if (tries == 1) {
            // Offered right after the session opened, before the first poll took the next one.
            ASSERT_GE(calls.size(), 3u);
            EXPECT_NE(calls[1].input.find("hi</EVENT>"), std::string::npos);
            EXPECT_NE(calls[2].input.find("later</EVENT>"), std::string::npos);
            EXPECT_EQ(told, std::vector<std::string>{"bob:pong"});
        } else {
            const std::string notice =
                "Psyche of t could not answer a message after 3 tries: " + MSG;
            EXPECT_EQ(calls_with("hi</EVENT>"), 0);
            EXPECT_EQ(told, (std::vector<std::string>{"bob:" + notice, "t:" + notice}));
            EXPECT_NE(calls.back().input.find("later</EVENT>"), std::string::npos);
        }
        EXPECT_FALSE(fs::exists(inflight_file())) << tries;
        fs::remove(perch_dir("t-psyche") / "wrapper.log");
    }
}

TEST_F(WrapperLoop, OnlyWhatNoArmTakesIsKept) {
    // Each reaches the resume (the signoff after its final run failed) while the client fails
    // throughout. A pulse and a signoff an arm acted on are never kept or offered in a later
    // turn; a message that only looks like control (no arm takes it) is kept like any other and
    // given up with a notice after its three tries.
    struct Case {
        std::string message;
        bool kept;
    };
    const std::vector<Case> cases{
        {"PULSE_TRIGGER", false},
        {R"(<EVENT type="init_signoff" timestamp="t">Signoff initiated by Self</EVENT>)", false},
        {R"(<EVENT type="msg" from="t">FIRE_ECHO_COMMUNE_NOW prior_session=nope forward_to_self=true source=clear</EVENT>)",
         true},
        {R"(<EVENT type="msg" from="bob">log: FIRE_ECHO_COMMUNE_NOW prior_session=abc</EVENT>)",
         true},
        {R"(<EVENT type="file_drop" kind="other" path="/p/.claude/t-other.md" from="t"></EVENT>)",
         true},
    };
    for (const auto& c : cases) {
        const std::string& m = c.message;
        SetUp();
        calls.clear();
        deliveries.clear();
        kept_at_call.clear();
        poll_args.clear();
        polls = {{0, m}, {0, MSG}};
        answers = {answer("")};
        for (int i = 0; i < 12; ++i) answers.push_back(answer("", 1));
        auto s = make();
        s.run();
        ASSERT_GE(calls.size(), 2u) << m;
        std::vector<std::uint32_t> tries_offered;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].input.find(m) != std::string::npos) {
                tries_offered.push_back(kept_at_call[i]);
            }
        }
        if (c.kept) {
            // Each try's failed resume is run once more within its turn.
            EXPECT_EQ(tries_offered, (std::vector<std::uint32_t>{1, 1, 2, 2, 3, 3})) << m;
        } else {
            for (auto t : tries_offered) EXPECT_EQ(t, 0u) << m;
        }
        // The next turn polled and took the next message.
        EXPECT_GE(poll_args.size(), 2u) << m;
        EXPECT_GT(calls_with("hi</EVENT>"), 0) << m;
        // A message given up is told about; a message never kept never is.
        bool told_of_it = false;
        for (const auto& d : deliveries) {
            if (d.body.find(m.substr(0, 40)) != std::string::npos) told_of_it = true;
        }
        EXPECT_EQ(told_of_it, c.kept) << m;
        fs::remove(inflight_file());
    }
}

TEST_F(WrapperLoop, AMalformedKeptFileIsMovedAsideAndNeverOffered) {
    const std::vector<std::string> contents{
        "not json",
        "",
        R"(["<EVENT type=\"msg\" from=\"bob\">stale-kept</EVENT>",1])",
        R"({"message":"stale-kept","tries":0})",
        R"({"message":"stale-kept","tries":4})",
        R"({"message":"stale-kept","tries":1.5})",
        R"({"message":"stale-kept","tries":"1"})",
        R"({"tries":1})",
        R"({"message":"stale-kept","message":"stale-kept","tries":1})",
        R"({"message":" \n ","tries":1})",
        R"({"message":"PULSE_TRIGGER stale-kept","tries":1})",
        R"({"message":"<EVENT type=\"init_signoff\" timestamp=\"x\">stale-kept</EVENT>","tries":1})",
        "{\"message\":\"stale-kept \xff\",\"tries\":1}",
        R"({"message":"stale-kept","tries":1} trailing)",
        // Valid but for its size: one byte past the bound.
        std::string(MAX_INFLIGHT_FILE_BYTES - 33, ' ') + R"({"message":"stale-kept","tries":1})",
    };
    for (const auto& text : contents) {
        SetUp();
        calls.clear();
        poll_args.clear();
        write_file(inflight_file(), text);
        polls = {{0, MSG}};
        auto s = make();
        s.run();
        const std::string shown = text.substr(0, 60);
        EXPECT_EQ(calls_with("stale-kept"), 0) << shown;
        EXPECT_EQ(calls_with("hi</EVENT>"), 1) << shown;
        EXPECT_TRUE(logged("[INFLIGHT] kept message unreadable (")) << shown;
        EXPECT_EQ(read_file(perch_dir("t-psyche") / INFLIGHT_ASIDE_FILE), text) << shown;
        EXPECT_FALSE(fs::exists(inflight_file())) << shown;
        fs::remove(perch_dir("t-psyche") / "wrapper.log");
    }
}

TEST_F(WrapperLoop, AFolderInTheKeptFilesPlaceDoesNotStopTheWrapper) {
    // Windows moves the folder aside like any unreadable kept file, and keeping works again.
    if (platform::is_windows()) GTEST_SKIP() << "a folder there is moved aside on Windows";
    fs::create_directories(inflight_file() / "inside");
    write_file(perch_dir("t-psyche") / INFLIGHT_ASIDE_FILE, "an earlier one");
    polls = {{0, MSG}, {0, MSG}};
    answers = {answer(""), answer("", 1), answer("", 1), answer("ok")};
    auto s = make();
    s.run();
    EXPECT_TRUE(logged("[INFLIGHT] kept message unreadable ("));
    // Each message still reaches Psyche; only keeping it is not possible, so the first, which
    // got no answer, is not offered again.
    EXPECT_EQ(calls_with("hi</EVENT>"), 3);
    EXPECT_TRUE(logged("[INFLIGHT] message not kept: "));
    EXPECT_TRUE(logged("[INFLIGHT] no answer (try 1/3), and the message could not be kept"));
    EXPECT_FALSE(logged("message kept for the next turn"));
}

// The wrapper cannot write the record again before its client call (here: its bound lowered
// below the record's size once the poll had written it). The poll's record is the only copy and
// stays, through every offer, until the answer or the give-up; the offers still count, so a
// record that can never be written again does not bring the message back forever.
TEST_F(WrapperLoop, ARewriteThatFailsLeavesThePollsRecord) {
    struct Case {
        const char* name;
        int failed_turns;
    };
    for (const Case c : {Case{"answered at the second offer", 1}, Case{"never answered", 3}}) {
        SetUp();
        calls.clear();
        deliveries.clear();
        kept_at_call.clear();
        kept_at_delivery.clear();
        poll_args.clear();
        polls = {{0, MSG, [] {
                      ASSERT_TRUE(hold_inflight(inflight_file(), MSG));
                      platform::env_set(INFLIGHT_BOUND_TEST_ENV, "10");
                  }}};
        answers = {answer("")};
        for (int i = 0; i < 2 * c.failed_turns; ++i) answers.push_back(answer("", 1));
        answers.push_back(answer("[REPLY]pong[/REPLY]"));
        auto s = make();
        s.run();
        platform::env_unset(INFLIGHT_BOUND_TEST_ENV);
        const int offers = std::min(c.failed_turns + 1, 3);
        EXPECT_EQ(calls_with("hi</EVENT>"), c.failed_turns < 3 ? 2 * c.failed_turns + 1 : 6)
            << c.name;
        // The poll's record, unchanged, was there at every call of the message.
        const std::vector<std::uint32_t> record_at_call(kept_at_call.begin() + 1,
                                                        kept_at_call.end());
        EXPECT_EQ(record_at_call, std::vector<std::uint32_t>(record_at_call.size(), 1u)) << c.name;
        EXPECT_TRUE(
            logged("[INFLIGHT] record not written again (larger than 10 bytes); the one "
                   "there keeps it"))
            << c.name;
        EXPECT_TRUE(logged("(try " + std::to_string(offers) + "/3")) << c.name;
        std::vector<std::string> told;
        for (const auto& d : deliveries) told.push_back(d.to + ":" + d.body);
        if (c.failed_turns < 3) {
            EXPECT_EQ(told, std::vector<std::string>{"bob:pong"}) << c.name;
            EXPECT_EQ(kept_at_delivery, std::vector<bool>{true}) << c.name;
        } else {
            const std::string notice =
                "Psyche of t could not answer a message after 3 tries: " + MSG;
            EXPECT_EQ(told, (std::vector<std::string>{"bob:" + notice, "t:" + notice})) << c.name;
        }
        EXPECT_FALSE(fs::exists(inflight_file())) << c.name;
        // The message was not taken again by a poll: the only other one came after it was done.
        EXPECT_EQ(poll_args.size(), 2u) << c.name;
        fs::remove(perch_dir("t-psyche") / "wrapper.log");
    }
}

// A poll ended between writing its temporary record and naming it leaves the temporary: the
// wrapper's next turn removes it, and leaves one that may still be written.
TEST_F(WrapperLoop, ATurnRemovesADeadPollsOldTemporaryRecord) {
    const fs::path folder = perch_dir("t-psyche");
    const std::string p = std::string(INFLIGHT_FILE) + ".";
    // No system hands out this pid.
    const fs::path stale = folder / (p + "2147483646.0.tmp");
    const fs::path fresh = folder / (p + "2147483646.1.tmp");
    write_file(stale, "{}");
    write_file(fresh, "{}");
    fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(1));
    polls = {{0, MSG}};
    auto s = make();
    s.run();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_EQ(calls_with("hi</EVENT>"), 1);
}

TEST(PulseMessage, AnyTrimmedLineStartingWithTheWord) {
    EXPECT_TRUE(is_pulse_message("PULSE_TRIGGER"));
    EXPECT_TRUE(is_pulse_message("first\n   PULSE_TRIGGER now\r\n"));
    EXPECT_FALSE(is_pulse_message("first\npulse_trigger"));
    EXPECT_FALSE(is_pulse_message("say PULSE_TRIGGER"));
}

}  // namespace wrapper_loop_test
}  // namespace zarn
