// A live agent's lifecycle with the real client as Psyche: Self's listener and the wrapper are
// started by the test as Self would start them, the client talks to the model stub, and every
// check looks at what the stub was asked and at which processes of the test's home still run.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/home/zarnery.h"
#include "common/live/wrapper_pid_file.h"
#include "common/messaging/registry.h"
#include "common/session/perch_discovery.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "real_client.h"
#include "support/e2e.h"
#include "support/process_reaper.h"
#include "util/version.h"

namespace zarn::testing {
namespace live_lifecycle_real_test {

using namespace std::chrono_literals;
using nlohmann::json;

// Long enough that no pulse comes between the steps a test takes: every run here waits on a
// message, never on a pulse, so "the next request" is the one the message caused.
constexpr const char* PERIOD = "600";
// What Psyche's first prompt says about its Self; it tells that call from every other.
constexpr const char* FIRST_PROMPT_MARK = "Self: t; generation: ";
// Room for a real client run (node starting, the hooks, the stub's answer) on a slow machine.
constexpr auto CLIENT_WAIT = 60s;

std::string describe(const std::map<std::uint32_t, std::vector<std::string>>& procs) {
    std::string out;
    for (const auto& [pid, words] : procs)
        out += "\n  " + std::to_string(pid) + ": " + command_line_text(words);
    return out.empty() ? " none" : out;
}

// The text of the request's last user message: what this one call brought to the model. The
// client puts its own notes between the turns as messages of another role.
std::string last_user_text(const StubRequest& r) {
    std::string out;
    if (!r.body.is_object() || !r.body.contains("messages")) return out;
    const json& messages = r.body["messages"];
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (!it->is_object() || it->value("role", "") != "user") continue;
        const json& content = it->value("content", json());
        if (content.is_string()) return content.get<std::string>();
        if (!content.is_array()) return out;
        for (const auto& block : content)
            if (block.is_object() && block.value("type", "") == "text")
                out += block.value("text", "") + "\n";
        return out;
    }
    return out;
}

class LiveLifecycleReal : public RealClientTest {
  protected:
    void SetUp() override {
        RealClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Psyche's client runs the tool's hooks as an installed plugin's would run.
        wire_hooks(config_dir(), package(tool_version()));
    }

    void TearDown() override {
        // A wrapper a failed test left behind goes down in order, so the leak check that
        // follows speaks only of real leaks.
        if (!IsSkipped() && read_wrapper_pid("t").state == PidFileState::Pid)
            (void)zarn({"live", "stop", "t"});
        self_.reset();
        RealClientTest::TearDown();
    }

    Ran zarn(const std::vector<std::string>& args,
             const std::optional<std::string>& input = std::nullopt) {
        return run_zarn(args, input, project());
    }

    // Self's listener in the project folder, then `live start t`; the wrapper's pid.
    std::uint32_t start_agent() {
        self_ = std::make_unique<BackgroundZarn>(
            tmp() / "self.out",
            std::vector<std::string>{"poll", "t", "listen", "--live", "--session-id", fresh_uuid()},
            project());
        const auto listener = wait_for_listener("t", 30s);
        EXPECT_TRUE(listener.has_value()) << "Self's listener did not register";
        if (!listener) return 0;
        self_pid_ = listener->pid;
        reaper().track(self_pid_);

        const Ran r = zarn({"live", "start", "t", "--period", PERIOD});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        const auto recorded = read_wrapper_pid("t");
        EXPECT_EQ(recorded.state, PidFileState::Pid);
        if (recorded.state != PidFileState::Pid) return 0;
        reaper().track(recorded.pid);
        EXPECT_EQ(r.out,
                  "STARTED: t pid=" + std::to_string(recorded.pid) + " period=" + PERIOD + "s\n");
        return recorded.pid;
    }

    std::string wrapper_log() const {
        return "\nwrapper.log:\n" + read_file(perch_dir("t-psyche") / "wrapper.log");
    }

    // The session id of Psyche's first call, once the stub has received it.
    std::string psyche_session() {
        std::string session;
        eventually(
            [&] {
                for (const auto& r : messages_requests())
                    if (r.all_text().find(FIRST_PROMPT_MARK) != std::string::npos) {
                        session = r.session_id;
                        return true;
                    }
                return false;
            },
            CLIENT_WAIT);
        return session;
    }

    // Psyche's turns: the calls of its session that offer tools (the client's own side calls
    // offer none).
    std::vector<StubRequest> psyche_turns(const std::string& session) const {
        std::vector<StubRequest> out;
        for (auto& r : messages_requests(session))
            if (r.body.contains("tools") && !r.body["tools"].empty()) out.push_back(r);
        return out;
    }

    // Waits until Psyche's first call has been answered and the wrapper listens for the next
    // message; Psyche's session id.
    std::string wait_until_psyche_listens() {
        const std::string session = psyche_session();
        EXPECT_FALSE(session.empty()) << "the stub never saw Psyche's first call" << wrapper_log();
        if (session.empty()) return session;
        const auto inner =
            wait_for_listener("t-psyche", CLIENT_WAIT, std::nullopt, RecordCheck::Ignored);
        EXPECT_TRUE(inner.has_value())
            << "the wrapper's inner listener never came" << wrapper_log();
        if (!inner) return {};
        reaper().track(inner->pid);
        return session;
    }

    // What Psyche's next call after the first `before` of `session` brought to the model; empty,
    // with a failure, when no such call came.
    std::string next_prompt(const std::string& session, std::size_t before) const {
        const bool came =
            eventually([&] { return psyche_turns(session).size() > before; }, CLIENT_WAIT);
        EXPECT_TRUE(came) << wrapper_log();
        return came ? last_user_text(psyche_turns(session)[before]) : std::string();
    }

    // Processes of the home that are neither the model stub nor in `allowed`.
    std::map<std::uint32_t, std::vector<std::string>> leftovers(
        const std::set<std::uint32_t>& allowed = {}) const {
        auto procs = processes_naming_home(home());
        for (auto it = procs.begin(); it != procs.end();) {
            const bool stub = command_line_text(it->second).find("model_stub") != std::string::npos;
            it = stub || allowed.count(it->first) != 0 ? procs.erase(it) : std::next(it);
        }
        return procs;
    }

    // Self's listener and the test child that runs it.
    std::set<std::uint32_t> self_processes() const {
        std::set<std::uint32_t> out{self_pid_};
        if (const auto table = platform::process_snapshot()) {
            const auto it = table->find(self_pid_);
            if (it != table->end()) out.insert(it->second.parent);
        }
        return out;
    }

    std::unique_ptr<BackgroundZarn> self_;
    std::uint32_t self_pid_ = 0;
};

TEST_F(LiveLifecycleReal, APipedCommuneIsPsychesNextPrompt) {
    ASSERT_NE(start_agent(), 0u);
    const std::string session = wait_until_psyche_listens();
    ASSERT_FALSE(session.empty());
    const std::size_t before = psyche_turns(session).size();
    ASSERT_GE(before, 1u);

    const Ran commune =
        zarn({"live", "commune", "t"}, "  Self fixed the \"parser\" & <lexer>\nand its tests\n\n");
    EXPECT_EQ(commune.code, 0) << commune.err;
    // Straight to Psyche's listener, or through the spool when the live road is slow; either
    // way it is Psyche's next prompt.
    EXPECT_TRUE(commune.out == "COMMUNE_DELIVERED: t-psyche\n" ||
                commune.out == "COMMUNE_SPOOLED: t-psyche\n")
        << commune.out;

    const std::string prompt = next_prompt(session, before);
    // Trimmed, with the time of the commune before it, as a plain message from no sender: its
    // markup characters arrive escaped and its line break as "<br>", so the body cannot close
    // the message early or split it.
    EXPECT_TRUE(std::regex_search(
        prompt,
        std::regex(
            R"re(<EVENT type="msg" from="">COMMUNE \([^)\n]+\): )re"
            R"re(Self fixed the &quot;parser&quot; &amp; &lt;lexer&gt;<br>and its tests</EVENT>)re")))
        << prompt;
}

TEST_F(LiveLifecycleReal, SignoffGivesPsycheOneFinalTurnAndLeavesNothingRunning) {
    const std::uint32_t wrapper = start_agent();
    ASSERT_NE(wrapper, 0u);
    const std::string session = wait_until_psyche_listens();
    ASSERT_FALSE(session.empty());
    const std::size_t before = psyche_turns(session).size();

    const Ran signoff = zarn({"live", "signoff", "t", "-m", "bye"});
    EXPECT_EQ(signoff.code, 0) << signoff.err;
    EXPECT_EQ(signoff.out, "SIGNED_OFF: t\n");

    const std::string prompt = next_prompt(session, before);
    // The envelope reaches the model raw: its own markup, not escaped, with the final words.
    EXPECT_TRUE(std::regex_search(
        prompt,
        std::regex(
            R"re(<EVENT type="init_signoff" timestamp="[^"]+">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>bye</EVENT>)re")))
        << prompt;

    EXPECT_TRUE(eventually([&] { return !platform::process_alive(wrapper); }, CLIENT_WAIT))
        << wrapper_log();
    EXPECT_TRUE(eventually([&] { return self_->finished(); }, 15s)) << "Self's listener still runs";
    EXPECT_FALSE(platform::process_alive(self_pid_));
    for (const char* id : {"t", "t-psyche"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(is_perch_online(id));
        EXPECT_FALSE(fs::exists(ready_file(id)));
        EXPECT_TRUE(fs::exists(info_file(id)));
    }
    EXPECT_FALSE(lookup_registration("t", zarnery_dir()).has_value());
    // The final turn was the last: the wrapper left without another call.
    EXPECT_EQ(psyche_turns(session).size(), before + 1);
    EXPECT_TRUE(eventually([&] { return leftovers().empty(); }, 15s))
        << "still running:" << describe(leftovers());
}

TEST_F(LiveLifecycleReal, StopDuringAHeldClientCallEndsWrapperAndClient) {
    // Psyche's first call gets no answer for a minute: the stop lands while the client waits.
    script(json::array({{{"last_user", FIRST_PROMPT_MARK}, {"hold_ms", 60000}, {"text", "late"}}}));
    const std::uint32_t wrapper = start_agent();
    ASSERT_NE(wrapper, 0u);
    ASSERT_FALSE(psyche_session().empty()) << wrapper_log();
    const std::set<std::uint32_t> tree = process_tree(wrapper);
    bool client_in_tree = false;
    for (const auto& [pid, words] : processes_naming_home(home()))
        if (tree.count(pid) != 0 &&
            command_line_text(words).find(client().string()) != std::string::npos)
            client_in_tree = true;
    ASSERT_TRUE(client_in_tree) << "the held client is not below the wrapper:"
                                << describe(processes_naming_home(home()));
    // Still inside that first call: the wrapper has not come to listen for messages.
    ASSERT_FALSE(lookup_registration("t-psyche", zarnery_dir()).has_value()) << wrapper_log();

    const Ran stop = zarn({"live", "stop", "t"});
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_EQ(stop.out, "STOPPED: t pid=" + std::to_string(wrapper) + "\n");
    for (const auto pid : tree)
        EXPECT_TRUE(eventually([&] { return !platform::process_alive(pid); }, 10s)) << pid;
    EXPECT_FALSE(fs::exists(ready_file("t-psyche")));
    EXPECT_EQ(read_wrapper_pid("t").state, PidFileState::None);
    EXPECT_FALSE(is_perch_online("t-psyche"));
    // Only the psyche goes: Self keeps its listener.
    EXPECT_TRUE(platform::process_alive(self_pid_));
    EXPECT_TRUE(is_perch_online("t"));
    const auto self = self_processes();
    EXPECT_TRUE(eventually([&] { return leftovers(self).empty(); }, 10s))
        << "still running:" << describe(leftovers(self));
}

}  // namespace live_lifecycle_real_test
}  // namespace zarn::testing
