#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/host/auto_pick.h"
#include "common/host/hook_input.h"
#include "common/host/session_resume.h"
#include "common/host/session_start.h"
#include "common/process/process_lookup.h"
#include "platform/env.h"
#include "support/test_env.h"

namespace zarn {
namespace auto_pick_test {

// The line a session start prints for a spec: the block as the hook's added context.
std::string auto_pick_line(std::string_view spec_text) {
    return hook_specific_output_line("SessionStart", auto_pick_block(spec_text));
}

using testing::write_file;

const AutoPickSourceInput STARTUP{"startup", std::nullopt};

TEST(AutoPickGates, OnlyAFreshUserStartWithoutAPerchGetsTheLine) {
    EXPECT_TRUE(should_emit_auto_pick({}, STARTUP, false));
    EXPECT_FALSE(should_emit_auto_pick({}, STARTUP, true));
    for (const char* source : {"clear", "compact", "resume", "", "STARTUP", "Startup"}) {
        EXPECT_FALSE(should_emit_auto_pick({}, {source, std::nullopt}, false)) << source;
    }
    EXPECT_FALSE(should_emit_auto_pick({}, {std::nullopt, std::nullopt}, false));
    for (const char* agent : {"psyche", "haiku", ""}) {
        EXPECT_FALSE(should_emit_auto_pick({}, {"startup", agent}, false)) << agent;
    }
}

class AutoPickEnv : public testing::HomeTest {};

TEST_F(AutoPickEnv, EachMarkerVariableRejectsEvenWhenEmpty) {
    for (const char* name : {"ZARN_HANDOFF_CHILD", "MIVO_TRAMPOLINE_GUARD", "ZARN_ECHO_COMMUNE",
                             "ZARN_SKIP_RESUME", "CLAUDE_CODE_TEAM_NAME"}) {
        for (const char* value : {"", "1"}) {
            platform::env_set(name, value);
            EXPECT_FALSE(should_emit_auto_pick(AutoPickEnvSnapshot::capture(), STARTUP, false))
                << name << "=" << value;
            platform::env_unset(name);
        }
    }
    // Variables outside the snapshot change nothing.
    for (const char* name : {"CLAUDE_CONFIG_DIR", "CLAUDE_PLUGIN_ROOT", "ZARN_SESSION_ID"}) {
        platform::env_set(name, "");
    }
    EXPECT_TRUE(should_emit_auto_pick(AutoPickEnvSnapshot::capture(), STARTUP, false));
}

TEST(AutoPickInput, UnusableInputHasNeitherField) {
    const auto both = parse_auto_pick_source_input(R"({"source":"startup","agent_type":"psyche"})");
    EXPECT_EQ(both.source, "startup");
    EXPECT_EQ(both.agent_type, "psyche");
    for (const std::string text :
         {"", "not json", "[]", R"({"source":1})", R"({"source":"startup","source":"startup"})",
          R"({"source":"startup","agent_type":7})"}) {
        const auto none = parse_auto_pick_source_input(text);
        EXPECT_FALSE(none.source.has_value()) << text;
        EXPECT_FALSE(none.agent_type.has_value()) << text;
    }
}

TEST(AutoPickLine, OneCompactJsonLineWithOnlyTheNeededEscapes) {
    const std::string spec = "{\"q\":\"a\\\"b\",\"path\":\"x/y\",\"name\":\"\xC3\xA9\"}";
    EXPECT_EQ(auto_pick_line(spec),
              "{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":"
              "\"<mivo-live-auto-pick>\\n{\\\"q\\\":\\\"a\\\\\\\"b\\\",\\\"path\\\":\\\"x/y\\\","
              "\\\"name\\\":\\\"\xC3\xA9\\\"}\\n</mivo-live-auto-pick>\"}}\n");
    EXPECT_EQ(auto_pick_line(""),
              "{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":"
              "\"<mivo-live-auto-pick>\\n\\n</mivo-live-auto-pick>\"}}\n");
}

class AutoPickStep : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        claude_ = get_parent_pid();
        // Under wine a test started by a host-side runner has no parent the process snapshot
        // shows, so no perch can be this session's; the end-to-end tests cover it there.
        if (!claude_) GTEST_SKIP() << "no parent process to own a perch";
        pick_spec_source() = [] {
            return std::optional<nlohmann::ordered_json>(
                nlohmann::ordered_json{{"question", "Which agent?"}, {"options", {"a", "b"}}});
        };
        line_ = auto_pick_line(R"({"question":"Which agent?","options":["a","b"]})");
    }
    void make_perch(const std::string& id, bool ready) {
        InfoJson info =
            InfoJson::create(id, "listen", 0, "s", PerchState::Listener, claude_, std::nullopt);
        info.pid = PidValue::text("BUSY");
        fs::create_directories(perch_dir(id));
        ASSERT_TRUE(write_info_json(info_file(id), info).ok());
        if (ready) write_file(ready_file(id), "");
    }
    std::string step(const std::string& input) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // The line the session start prints when the step gives a block.
        if (auto block = auto_pick_context(input)) {
            const std::string line = hook_specific_output_line("SessionStart", *block);
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        }
        err_ = ::testing::internal::GetCapturedStderr();
        return ::testing::internal::GetCapturedStdout();
    }
    std::optional<std::uint32_t> claude_;
    std::string line_, err_;
};

TEST_F(AutoPickStep, PrintsTheSpecOnlyWhenTheGatesAllowAndTheSpecExists) {
    EXPECT_EQ(step(R"({"source":"startup"})"), line_);
    EXPECT_EQ(step(R"({"source":"clear"})"), "");
    EXPECT_EQ(step("not json"), "");
    // An offline perch of this session does not count as having one.
    make_perch("alpha", false);
    EXPECT_EQ(step(R"({"source":"startup"})"), line_);
    make_perch("alpha", true);
    EXPECT_EQ(step(R"({"source":"startup"})"), "");
    EXPECT_EQ(err_, "");
    // Without the picker there is no line at all, never an invented spec.
    fs::remove(ready_file("alpha"));
    pick_spec_source() = [] { return std::optional<nlohmann::ordered_json>(); };
    EXPECT_EQ(step(R"({"source":"startup"})"), "");
}

TEST_F(AutoPickStep, InTheHookThePickerAndThePerchBlocksShareOneLine) {
    // No ready marker: the picker's gate does not see the perch, session-resume does. Claude Code
    // would read a JSON line followed by text as plain text, so both go into the one line.
    make_perch("alpha", false);
    ::testing::internal::CaptureStdout();
    plugin_session_start::run_with_input(R"({"source":"startup"})");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              hook_specific_output_line(
                  "SessionStart",
                  auto_pick_block(R"({"question":"Which agent?","options":["a","b"]})") + "\n" +
                      resume::listener_block("alpha") + resume::listener_warning("alpha")));
}

}  // namespace auto_pick_test
}  // namespace zarn
