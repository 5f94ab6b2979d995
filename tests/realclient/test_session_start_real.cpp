// The SessionStart hook under the real client: the packaged hooks file wired into the client's
// settings, a newer version installed beside the packaged one, and what the session's own
// commands then see.
#include <gtest/gtest.h>

#include "platform/env.h"
#include "real_client.h"
#include "util/version.h"

namespace zarn::testing {
namespace session_start_real_test {

using nlohmann::json;

using SessionStartReal = RealClientTest;

// The session's Bash calls see the newer installed version and their own session id, and the
// settings the client reads are brought to the same paths: in the default config folder and in
// one that CLAUDE_CONFIG_DIR moves elsewhere.
TEST_F(SessionStartReal, ASessionSwitchesToTheNewerVersionAndSyncsTheSettingsTheClientReads) {
    const fs::path packaged = package(tool_version());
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

}  // namespace session_start_real_test
}  // namespace zarn::testing
