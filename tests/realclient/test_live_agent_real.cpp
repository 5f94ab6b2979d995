// A live agent under the real client, end to end in one run: Self's session U starts with its
// listener running, its hooks hand messages over, it starts the agent's Psyche through its own
// Bash tool, Psyche answers a message with markers, an echo commune briefs Psyche and Self over
// U's transcript, and taking `ready` away ends the wrapper with nothing of the home left behind.
//
// One stub serves every client of the run (Self's, Psyche's, the echo job's), so each scripted
// entry names what only its own request holds: a marker from the turn before, or the haiku model.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/host/commune_cursor.h"
#include "common/host/session_resume.h"
#include "common/live/claude_client.h"
#include "common/live/wrapper_pid_file.h"
#include "common/messaging/spool.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "real_client.h"
#include "support/e2e.h"
#include "util/version.h"
#include "zarn/echo_commune.h"

namespace zarn::testing {
namespace live_agent_real_test {

using namespace std::chrono_literals;
using nlohmann::json;

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

bool offers_tools(const StubRequest& r) {
    return r.body.is_object() && r.body.contains("tools") && r.body["tools"].is_array() &&
           !r.body["tools"].empty();
}

// The text of the request's last user message: what this call alone was given.
std::string last_user_text(const StubRequest& r) {
    std::string out;
    if (!r.is_messages()) return out;
    const json& msgs = r.body["messages"];
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
        if (it->value("role", "") != "user") continue;
        const json& c = (*it)["content"];
        if (c.is_string()) return c.get<std::string>();
        for (const auto& b : c)
            if (b.is_object() && b.contains("text") && b["text"].is_string())
                out += b["text"].get<std::string>() + "\n";
        return out;
    }
    return out;
}

json bash(const std::string& command) {
    return {{"name", "Bash"}, {"input", {{"command", command}}}};
}

// Psyche's period, and the time limit of each client call the test starts or causes.
constexpr int PERIOD_S = 5;
constexpr int CLIENT_LIMIT_MS = 60000;

// Self's prompt: the echo job later finds it in U's transcript.
const std::string SELF_PROMPT = "start my companion (self-prompt-4c1e)";
// Psyche's bootstrap line names its Self; only Psyche's first request holds it.
const std::string BOOTSTRAP = "Self: t; generation: 1; session: ";

class LiveAgentReal : public RealClientTest {
  protected:
    void TearDown() override {
        // Self's listener and the test child that holds its output go before the leak check.
        self_.reset();
        RealClientTest::TearDown();
    }

    // Every stub request of `session` so far whose text holds `part`.
    std::vector<StubRequest> holding(const std::string& session, const std::string& part) const {
        std::vector<StubRequest> out;
        for (auto& r : messages_requests(session))
            if (holds(r.all_text(), part)) out.push_back(r);
        return out;
    }

    std::string wrapper_log() const {
        std::error_code ec;
        const fs::path log = perch_dir("t-psyche") / "wrapper.log";
        return fs::exists(log, ec) ? read_file(log) : "(no wrapper log)";
    }

    // A perch `p` of no session: a running process as its pid, no parent_pid and a session id of
    // its own, as a listener started from a terminal leaves. The session-start listing leaves it
    // out, though every other filter passes it.
    void write_perch_p() {
        auto child =
            platform::start_detached({fake_exe("zarn_test_child"), {"sleep", "600000"}, {}, {}});
        ASSERT_TRUE(child) << child.error().message;
        reaper().track(*child);
        fs::create_directories(perch_dir("p"));
        write_file(ready_file("p"), "");
        ASSERT_TRUE(write_info_json(
            info_file("p"),
            InfoJson::create("p", "listen", *child, fresh_uuid(), PerchState::Listener,
                             std::nullopt, platform::path_to_utf8(project()))));
    }

    // The packaged version with a newer one beside it, its hooks in the client's settings, the
    // perch `p`, Self's listener for session U in the project folder, and a message for Self
    // stored before its turn.
    void start_self() {
        // Psyche's turns and the echo job end within the limit of the test's own client runs,
        // so a client that hangs costs a minute, not a quarter of an hour.
        platform::env_set(CLIENT_LIMIT_TEST_ENV, std::to_string(CLIENT_LIMIT_MS));
        platform::env_set(std::string(echo_commune::JOB_LIMIT_TEST_ENV),
                          std::to_string(CLIENT_LIMIT_MS));
        const fs::path packaged = package(std::string(build_version()));
        newer_exe_ = (package("999.0.0") / "zarn").string();
        wire_hooks(config_dir(), packaged);
        write_perch_p();
        if (HasFatalFailure()) return;

        u_ = fresh_uuid();
        // Its record's parent_pid is a process of the test, not the client the session's
        // hooks run under, but its session id is U's: the listing shows `t` to U.
        self_ = std::make_unique<BackgroundZarn>(
            tmp() / "self.out",
            std::vector<std::string>{"poll", "t", "listen", "--live", "--session-id", u_},
            project());
        ASSERT_TRUE(self_->pid());
        reaper().track(*self_->pid());
        ASSERT_TRUE(wait_for_listener("t")) << self_->output();
        const auto t = read_info_json(info_file("t"));
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->parent_pid.has_value());
        EXPECT_EQ(t->session_id, u_);
        ASSERT_EQ(run_zarn({"send", "--deferred", "t", "bob"}, "EARLY-NOTE", project()).code, 0);
    }

    // Self's turn: a tool call that stores a message and shows the environment, the live start,
    // a third call, then the answer. The model calls of the turn, oldest first.
    std::vector<StubRequest> self_turn() {
        script(json::array({
            {{"last_user", SELF_PROMPT},
             {"tool_result", false},
             {"tool", bash(R"(printf 'MID-TURN-NOTE' | "$ZARN" send --deferred t bob && )"
                           R"(printf '%s|%s|%s|STEP-ONE' "$ZARN" "$LIVE" "$ZARN_SESSION_ID")")}},
            {{"last_user", "|STEP-ONE"},
             {"tool_result", true},
             {"tool", bash("$LIVE start t --period " + std::to_string(PERIOD_S))}},
            {{"last_user", "STARTED: t"}, {"tool_result", true}, {"tool", bash("echo STEP-THREE")}},
            {{"last_user", "STEP-THREE"}, {"tool_result", true}, {"text", "SELF-DONE"}},
        }));
        const ClientRun run = run_client(
            {"-p", "--session-id", u_, "--output-format", "json", "--allowedTools", "Bash"},
            SELF_PROMPT);
        EXPECT_EQ(run.code, 0) << run.err << run.out;
        EXPECT_EQ(json::parse(run.out, nullptr, false).value("result", ""), "SELF-DONE") << run.out;
        std::vector<StubRequest> turn;
        for (auto& r : messages_requests(u_))
            if (offers_tools(r)) turn.push_back(r);
        EXPECT_EQ(turn.size(), 4u) << "Self's turn did not take its three tool calls";
        return turn;
    }

    void check_session_start(const std::vector<StubRequest>& turn) {
        SCOPED_TRACE("session start: the listing and the session's environment");
        const std::string first = turn[0].all_text();
        EXPECT_TRUE(holds(first, resume::live_block("t"))) << first;
        EXPECT_FALSE(holds(first, "<zarn-active-perch id=\"p\""))
            << "the listing showed a perch of no session";
        EXPECT_TRUE(holds(turn[1].last_tool_result(),
                          newer_exe_ + "|" + newer_exe_ + " live|" + u_ + "|STEP-ONE"))
            << turn[1].last_tool_result();
    }

    // Hook context stays in the conversation, so a repeat shows only after the latest tool result.
    void check_hand_over(const std::vector<StubRequest>& turn) {
        SCOPED_TRACE("hooks hand spooled messages over once");
        const std::string early = chomp(msg_line("bob", "EARLY-NOTE"));
        const std::string mid = chomp(msg_line("bob", "MID-TURN-NOTE"));
        EXPECT_TRUE(holds(turn[0].all_text(), "<zarn_messages>"));
        EXPECT_TRUE(holds(turn[0].all_text(), early)) << turn[0].all_text();
        EXPECT_FALSE(holds(turn[1].after_last_tool_result(), early))
            << "the prompt's message was handed over again";
        // Stored by the first tool call, handed over before the second.
        EXPECT_FALSE(holds(turn[1].all_text(), mid));
        const std::string after_second = turn[2].after_last_tool_result();
        EXPECT_TRUE(holds(after_second, "<zarn_messages>")) << after_second;
        EXPECT_TRUE(holds(after_second, mid)) << after_second;
        EXPECT_FALSE(holds(turn[3].after_last_tool_result(), mid))
            << "the message was handed over twice";
        const auto pending = pending_count("t", zarnery_dir());
        ASSERT_TRUE(pending);
        EXPECT_EQ(*pending, 0) << "a handed-over row is still undelivered";
    }

    // The wrapper Self's Bash call started outlives the client and runs Psyche's first turn.
    void check_psyche_started(const std::vector<StubRequest>& turn) {
        SCOPED_TRACE("Psyche, started from Self's Bash call");
        const auto recorded = read_wrapper_pid("t");
        ASSERT_EQ(recorded.state, PidFileState::Pid) << turn[2].last_tool_result();
        wrapper_ = recorded.pid;
        reaper().track(wrapper_);
        EXPECT_TRUE(holds(turn[2].last_tool_result(), "STARTED: t pid=" + std::to_string(wrapper_)))
            << turn[2].last_tool_result();
        EXPECT_TRUE(platform::process_alive(wrapper_)) << wrapper_log();
        // Self's Stop hook saw its Psyche running.
        EXPECT_TRUE(fs::exists(perch_dir("t-psyche") / ".more-done"));

        ASSERT_TRUE(eventually([&] { return !holding("", BOOTSTRAP).empty(); }, 30s))
            << wrapper_log();
        const StubRequest init = holding("", BOOTSTRAP).front();
        p_session_ = init.session_id;
        ASSERT_FALSE(p_session_.empty());
        EXPECT_NE(p_session_, u_);
        EXPECT_TRUE(holds(init.all_text(), "You are Psyche, the companion"));
        const fs::path transcript =
            config_dir() / "projects" / encode_project_path(psyche_dir()) / (p_session_ + ".jsonl");
        EXPECT_TRUE(eventually([&] { return fs::exists(transcript); }, 30s)) << transcript;
    }

    // With a pulse an hour ahead, a message to Psyche; the markers of its answer go to the
    // sender's spool and to Self's listener.
    void check_psyche_answer() {
        SCOPED_TRACE("a message to Psyche: its answer's markers reach the sender and Self");
        const std::string ping = "from=\"bob\">PING</EVENT>";
        ASSERT_EQ(
            run_zarn({"new-alarm", "t", "+1h", "--", "check the build"}, std::nullopt, project())
                .code,
            0);
        script(json::array(
            {{{"last_user", ping}, {"text", "[REPLY]pong[/REPLY] [NOTIFY]noted[/NOTIFY]"}}}));
        ASSERT_EQ(run_zarn({"send", "t-psyche", "bob"}, "PING", project()).code, 0);

        EXPECT_TRUE(self_->wait_for_line(
            [](const std::string& l) { return l + "\n" == msg_line("t-psyche", "noted"); }, 30s))
            << self_->output() << wrapper_log();
        std::vector<SpooledMessage> to_bob;
        EXPECT_TRUE(eventually(
            [&] {
                auto rows = peek_all("bob", zarnery_dir());
                to_bob = rows ? *rows : std::vector<SpooledMessage>{};
                return !to_bob.empty();
            },
            30s))
            << wrapper_log();
        ASSERT_EQ(to_bob.size(), 1u);
        EXPECT_EQ(to_bob[0].from_id, "t-psyche");
        EXPECT_EQ(to_bob[0].body, "pong");

        const auto calls = holding(p_session_, ping);
        ASSERT_FALSE(calls.empty());
        EXPECT_TRUE(holds(calls.front().all_text(), BOOTSTRAP))
            << "the resumed call lost the first turn";
        // The pulse follows the message in the same turn.
        const std::string turn_text = last_user_text(calls.front());
        const auto message = turn_text.find(ping);
        const auto block = turn_text.find("[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]");
        ASSERT_NE(message, std::string::npos) << turn_text;
        ASSERT_NE(block, std::string::npos) << turn_text;
        EXPECT_LT(message, block) << turn_text;
        EXPECT_TRUE(holds(turn_text.substr(block), "check the build")) << turn_text;
    }

    // An echo commune over U's transcript, forwarded to Self: the job reads the excerpt, its
    // brief reaches Psyche and Self as one envelope, and no copy of the job is left.
    void check_echo_commune() {
        SCOPED_TRACE("an echo commune over U's transcript briefs Psyche and Self");
        const std::string brief = "BRIEF: Self started its companion";
        // The excerpt file is named by the second the job starts, so the job's Read takes the
        // path its prompt names.
        const std::int64_t now = platform::now_unix();
        json entries = json::array();
        entries.push_back({{"model", "haiku"},
                           {"last_user_match", "Read the file (\\S+\\.jsonl)\\."},
                           {"tool", {{"name", "Read"}, {"input", {{"file_path", "$1"}}}}}});
        entries.push_back({{"model", "haiku"},
                           {"tool_result", true},
                           {"last_user", SELF_PROMPT},
                           {"text", brief}});
        script(entries);
        const Ran echo = run_zarn({"_echo-commune", "--forward-to-self", u_, "t", "t-psyche"},
                                  std::nullopt, project());
        EXPECT_EQ(echo.code, 0) << echo.err;
        EXPECT_TRUE(holds(echo.err, "briefs=1")) << echo.err;

        std::vector<StubRequest> job;
        for (auto& r : messages_requests())
            if (holds(r.model(), "haiku") && offers_tools(r)) job.push_back(r);
        ASSERT_EQ(job.size(), 2u) << "the job did not read the excerpt and answer";
        const std::string prompt = job[0].all_text();
        const std::string lead = "Read the file ";
        const auto at = prompt.find(lead);
        const auto end = prompt.find(".jsonl", at);
        ASSERT_TRUE(at != std::string::npos && end != std::string::npos) << prompt;
        const std::string excerpt = prompt.substr(at + lead.size(), end + 6 - at - lead.size());
        EXPECT_TRUE(holds(excerpt, platform::path_to_utf8(psyche_dir() / "echo-input-")))
            << excerpt;
        EXPECT_FALSE(job[1].last_tool_result_is_error()) << job[1].last_tool_result();
        EXPECT_TRUE(holds(job[1].last_tool_result(), SELF_PROMPT)) << job[1].last_tool_result();

        const auto envelope = self_->wait_for_line(
            [&](const std::string& l) {
                return holds(l, "<EVENT type=\"echo_commune\"") && holds(l, brief);
            },
            30s);
        ASSERT_TRUE(envelope) << self_->output();
        EXPECT_TRUE(eventually([&] { return !holding(p_session_, *envelope).empty(); }, 30s))
            << "Psyche was not given the envelope Self printed\n"
            << wrapper_log();

        EXPECT_GE(read_commune_cursor("t"), now);
        EXPECT_FALSE(fs::exists(platform::u8path(excerpt)));
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(config_dir() / "projects", ec)) {
            if (e.path().extension() != ".jsonl") continue;
            EXPECT_FALSE(holds(read_file(e.path()), lead + excerpt))
                << "the job's prompt was kept in " << e.path();
        }
    }

    void check_ready_ends_wrapper() {
        SCOPED_TRACE("removing ready ends the wrapper within a period and a client call");
        fs::remove(ready_file("t-psyche"));
        // The inner poll returns within the period, and a turn under way ends within the
        // client's limit.
        EXPECT_TRUE(
            eventually([&] { return !platform::process_alive(wrapper_); },
                       std::chrono::seconds(PERIOD_S) + std::chrono::milliseconds(CLIENT_LIMIT_MS)))
            << wrapper_log();
    }

    std::string u_, newer_exe_, p_session_;
    std::uint32_t wrapper_ = 0;
    std::unique_ptr<BackgroundZarn> self_;
};

TEST_F(LiveAgentReal, SelfStartsPsycheWhichAnswersIsBriefedAndEndsWithItsReadyMarker) {
    start_self();
    if (HasFatalFailure()) return;
    const auto turn = self_turn();
    if (turn.size() != 4) return;
    check_session_start(turn);
    check_hand_over(turn);
    check_psyche_started(turn);
    if (HasFatalFailure()) return;
    check_psyche_answer();
    check_echo_commune();
    check_ready_ends_wrapper();
    // Self's listener goes the way the session would end it; whatever else still names the
    // home afterwards is a leak the reaper reports.
    self_->kill();
}

}  // namespace live_agent_real_test
}  // namespace zarn::testing
