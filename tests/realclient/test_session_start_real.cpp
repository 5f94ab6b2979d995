// The SessionStart hook under the real client: the packaged hooks file wired into the client's
// settings, a newer version installed beside the packaged one, and what the session's own
// commands then see; and which perches a starting or resumed session is told of.
#include <gtest/gtest.h>

#include <set>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/host/session_resume.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "real_client.h"
#include "support/e2e.h"
#include "util/version.h"

namespace zarn::testing {
namespace session_start_real_test {

using nlohmann::json;

using SessionStartReal = RealClientTest;

// The session's Bash calls see the newer installed version and their own session id, and the
// settings the client reads are brought to the same paths: in the default config folder and in
// one that CLAUDE_CONFIG_DIR moves elsewhere.
TEST_F(SessionStartReal, ASessionSwitchesToTheNewerVersionAndSyncsTheSettingsTheClientReads) {
    const fs::path packaged = package(std::string(build_version()));
    const std::string newer_version = "999.0.0";
    const fs::path newer = package(newer_version);
    const std::string newer_exe = (newer / "zarn").string();

    const fs::path elsewhere = tmp() / "elsewhere" / "claude-config";
    for (const fs::path& config : {elsewhere, config_dir()}) {
        SCOPED_TRACE(config.string());
        platform::env_set("CLAUDE_CONFIG_DIR", config.string());
        wire_hooks(config, packaged);
        script(json::array(
            {{{"tool",
               {{"name", "Bash"},
                {"input",
                 {{"command", R"(printf '%s|%s|%s' "$ZARN" "$LIVE" "$ZARN_SESSION_ID")"}}}}}},
             {{"tool_result", true}, {"text", "seen"}}}));
        const std::string u = fresh_uuid();
        const ClientRun run = run_client(
            {"-p", "--session-id", u, "--output-format", "json", "--allowedTools", "Bash"},
            "show the environment");
        ASSERT_EQ(run.code, 0) << run.err;

        const auto calls = messages_requests(u);
        ASSERT_GE(calls.size(), 2u);
        EXPECT_NE(calls.back().all_text().find(newer_exe + "|" + newer_exe + " live|" + u),
                  std::string::npos)
            << "the Bash call did not see the newer version and the session id";

        const json settings = json::parse(read_file(config / "settings.json"), nullptr, false);
        ASSERT_TRUE(settings.is_object());
        EXPECT_TRUE(settings.contains("hooks"));
        EXPECT_EQ(settings["env"].value("ZARN", ""), newer_exe);
        EXPECT_EQ(settings["env"].value("LIVE", ""), newer_exe + " live");
        // With the config folder moved, the settings file in the home is none of its business.
        if (config == elsewhere) {
            EXPECT_FALSE(fs::exists(user_home() / ".claude" / "settings.json"));
        }
    }
}

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The ids in a project's agent-id history; empty when the project has none.
std::set<std::string> history_ids(const fs::path& project) {
    const fs::path file = project / ".claude" / "LIVE_AGENT_IDS.json";
    std::set<std::string> ids;
    std::error_code ec;
    if (!fs::exists(file, ec)) return ids;
    const json doc = json::parse(read_file(file), nullptr, false);
    EXPECT_TRUE(doc.is_object()) << file;
    if (!doc.is_object() || !doc.contains("ids")) return ids;
    for (const auto& entry : doc["ids"]) {
        if (entry.is_object()) ids.insert(entry.value("id", ""));
        if (entry.is_string()) ids.insert(entry.get<std::string>());
    }
    return ids;
}

// A live listener started apart from every session is announced to no session and written into
// no project's history; a session's own perches are announced to it, at its start and again when
// it is resumed in a new client process (which keeps the session id).
TEST_F(SessionStartReal, OnlyTheSessionsOwnPerchesAreAnnouncedAlsoAfterResume) {
    const fs::path packaged = package(std::string(build_version()));
    wire_hooks(config_dir(), packaged);
    const fs::path zarn = packaged / "zarn";
    const fs::path elsewhere = tmp() / "elsewhere";
    fs::create_directories(elsewhere);

    // The live listener alice, started detached, with no session id given. Started from a
    // terminal whose shell has ended, its record names no Claude Code process; here the test is
    // the subreaper its parent becomes, so the record is brought to that form once it is up.
    auto alice =
        platform::start_detached({zarn, {"poll", "alice", "listen", "--live"}, {}, project()});
    ASSERT_TRUE(alice) << alice.error().message;
    reaper().track(*alice);
    const auto seen = wait_for_listener("alice", std::chrono::seconds(30));
    ASSERT_TRUE(seen);
    reaper().track(seen->pid);
    ASSERT_TRUE(update_record("alice", [](std::optional<InfoJson>& rec) {
        if (!rec) return RecordWrite::Skip;
        rec->parent_pid.reset();
        return RecordWrite::Write;
    }));

    // A live perch of session A whose record lost its Claude Code process: A's by its id alone.
    const std::string a = fresh_uuid();
    InfoJson own = InfoJson::create("own", "listen", 0, a, PerchState::Live, std::nullopt,
                                    platform::path_to_utf8(project()));
    own.pid = PidValue::text("BUSY");
    fs::create_directories(perch_dir("own"));
    ASSERT_TRUE(write_info_json(info_file("own"), own).ok());

    // A takes the inbox mine in its first turn (recorded with A's client process); A is then
    // resumed in a new client process, and B starts in another project.
    script(json::array({
        {{"last_user", "FIRST-A"},
         {"tool_result", false},
         {"tool",
          {{"name", "Bash"},
           {"input", {{"command", R"("$ZARN" setup mine >/dev/null && echo MINE-TAKEN)"}}}}}},
        {{"last_user", "MINE-TAKEN"}, {"tool_result", true}, {"text", "A-DONE"}},
        {{"last_user", "AGAIN-A"}, {"text", "A-AGAIN"}},
        {{"last_user", "HELLO-B"}, {"text", "B-DONE"}},
    }));
    const std::vector<std::string> turn{"-p", "--output-format", "json", "--allowedTools", "Bash"};
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), turn.begin(), turn.end());
        return more;
    };
    const std::string alice_block = "<zarn-active-perch id=\"alice\"";

    const ClientRun first = run_client(with({"--session-id", a}), "FIRST-A");
    ASSERT_EQ(first.code, 0) << first.err;
    auto calls = messages_requests(a);
    ASSERT_GE(calls.size(), 2u);
    const std::string start_a = calls.front().all_text();
    EXPECT_TRUE(holds(start_a, resume::live_block("own"))) << start_a;
    EXPECT_FALSE(holds(start_a, alice_block)) << start_a;
    EXPECT_TRUE(holds(calls.back().last_tool_result(), "MINE-TAKEN"))
        << calls.back().last_tool_result();
    const auto mine = read_info_json(info_file("mine"));
    ASSERT_TRUE(mine.ok());
    ASSERT_TRUE(mine->parent_pid);
    EXPECT_EQ(mine->session_id, a);
    EXPECT_EQ(history_ids(project()), std::set<std::string>{"own"});

    const std::size_t before_resume = calls.size();
    const ClientRun again = run_client(with({"--resume", a}), "AGAIN-A");
    ASSERT_EQ(again.code, 0) << again.err;
    // The resumed session keeps its id: its calls are counted under a.
    calls = messages_requests(a);
    ASSERT_GT(calls.size(), before_resume);
    const StubRequest& resumed = calls[before_resume];
    // What this start added comes after the first turn's last tool result.
    const std::string start_again = resumed.after_last_tool_result();
    // `setup` in the first turn started no listener, so the resumed session is told to start one.
    EXPECT_TRUE(
        holds(start_again, resume::listener_block("mine") + resume::listener_warning("mine")))
        << start_again;
    EXPECT_TRUE(holds(start_again, resume::live_block("own"))) << start_again;
    EXPECT_FALSE(holds(resumed.all_text(), alice_block)) << resumed.all_text();
    EXPECT_EQ(history_ids(project()), std::set<std::string>{"own"});

    const std::string b = fresh_uuid();
    const ClientRun other = run_client(with({"--session-id", b}), "HELLO-B", elsewhere);
    ASSERT_EQ(other.code, 0) << other.err;
    const auto b_calls = messages_requests(b);
    ASSERT_FALSE(b_calls.empty());
    const std::string start_b = b_calls.front().all_text();
    EXPECT_FALSE(holds(start_b, "<zarn-active-perch ")) << start_b;
    EXPECT_TRUE(history_ids(elsewhere).empty());
    EXPECT_FALSE(fs::exists(elsewhere / ".claude" / "LIVE_AGENT_IDS.json"));

    // Still served all along, and ended with the tool's own stop.
    EXPECT_TRUE(platform::process_alive(seen->pid));
    EXPECT_EQ(run_zarn({"stop", "alice"}).code, 0);
    EXPECT_TRUE(
        eventually([&] { return !platform::process_alive(seen->pid); }, std::chrono::seconds(15)));
}

}  // namespace session_start_real_test
}  // namespace zarn::testing
