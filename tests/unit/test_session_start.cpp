#include "common/host/session_start.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/process/process_lookup.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/test_env.h"

namespace zarn::plugin_session_start {
namespace session_start_test {
namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr const char* OLD_ID = "11111111-2222-3333-4444-555555555555";
constexpr const char* NEW_ID = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

std::string input_with(const std::string& id) {
    return "{\"session_id\":\"" + id + "\",\"source\":\"clear\"}";
}

class SessionStart : public testing::HomeTest {
  protected:
    void TearDown() override {
        context_steps() = saved_steps_;
        HomeTest::TearDown();
    }
    const ContextSteps saved_steps_ = context_steps();
    // A self perch owned by whatever Claude Code process (or plain parent) this test runs under.
    // False when no process can own it (wine gives no snapshot); the end-to-end runs under the
    // fake host cover that case.
    bool make_own_perch(const std::string& id, const std::string& session) {
        auto parent = get_parent_pid();
        if (!parent) return false;
        InfoJson info =
            InfoJson::create(id, "listen", 0, session, PerchState::Listener, parent, std::nullopt);
        fs::create_directories(perch_dir(id));
        EXPECT_TRUE(write_info_json(info_file(id), info).ok());
        write_file(ready_file(id), "");
        return true;
    }
    std::string recorded_session(const std::string& id) {
        return read_info_json(info_file(id))->session_id;
    }
};

TEST_F(SessionStart, AClearStartSnapshotsTheOldIdThenPointsTheRecordAtTheNewOne) {
    if (!make_own_perch("me", OLD_ID)) GTEST_SKIP() << "no parent process to own a perch";
    EXPECT_EQ(snapshot_prior_session_id(input_with(NEW_ID)), OLD_ID);
    // The snapshot does not touch the record; a lookup by session id would have.
    EXPECT_EQ(recorded_session("me"), OLD_ID);
    refresh_info_json_session_id(input_with(NEW_ID));
    EXPECT_EQ(recorded_session("me"), NEW_ID);
    EXPECT_EQ(snapshot_prior_session_id(input_with(NEW_ID)), NEW_ID);
}

TEST_F(SessionStart, NoPriorIdWithoutAUsableInputOrARecordedId) {
    if (!make_own_perch("me", "")) GTEST_SKIP() << "no parent process to own a perch";
    for (const std::string& input : std::vector<std::string>{
             "", "not json", "{}", "{\"session_id\":\"\"}", input_with(NEW_ID)}) {
        EXPECT_EQ(snapshot_prior_session_id(input), std::nullopt) << input;
    }
    for (const std::string& input :
         std::vector<std::string>{"", "not json", "{}", "{\"session_id\":\"\"}"}) {
        refresh_info_json_session_id(input);
        EXPECT_EQ(recorded_session("me"), "") << input;
    }
}

TEST_F(SessionStart, TheSessionIdLineIsWrittenOnlyForTheSessionIdShape) {
    const fs::path env = tmp() / "env";
    platform::env_set("CLAUDE_ENV_FILE", platform::path_to_utf8(env));
    for (const std::string& id : std::vector<std::string>{"x\"; touch pwned; \"", "$(id)",
                                                          "a\nexport X=1", "not-a-uuid", ""}) {
        write_session_id(input_with(id));
    }
    EXPECT_FALSE(fs::exists(env));
    write_session_id(input_with(NEW_ID));
    EXPECT_EQ(read_file(env), std::string("export ZARN_SESSION_ID=\"") + NEW_ID + "\"\n");
}

TEST_F(SessionStart, AStopInsideOneStepSkipsOnlyThatStep) {
    // A home that cannot be created makes every perch lookup stop; the env lines and the later
    // steps still run.
    write_file(tmp() / "blocker", "");
    platform::env_set("MIVO_HOME", platform::path_to_utf8(tmp() / "blocker" / "home"));
    const fs::path env = tmp() / "env";
    platform::env_set("CLAUDE_ENV_FILE", platform::path_to_utf8(env));
    std::vector<std::string> seen;
    context_steps().resume = [&](std::string_view input) {
        seen.emplace_back(input);
        return std::string();
    };
    context_steps().reorient = [&](std::string_view, const std::optional<std::string>& prior) {
        seen.push_back(prior.value_or("none"));
        return false;
    };
    EXPECT_NO_THROW(run_with_input(input_with(NEW_ID)));
    EXPECT_EQ(seen, (std::vector<std::string>{"none", input_with(NEW_ID)}));
    EXPECT_EQ(read_file(env), std::string("export ZARN_SESSION_ID=\"") + NEW_ID + "\"\n");
}

// Claude Code reads a SessionStart output as JSON only when it is one JSON line and nothing else;
// otherwise the model sees every byte as text. Whatever the steps give, the output is either that
// one line holding every block in order, or plain text with no JSON in it.
TEST_F(SessionStart, TheContextIsOneJsonLineOrPlainTextNeverBoth) {
    const std::string pick =
        "<mivo-live-auto-pick>\n{\"kind\":\"prompt-new\"}\n</mivo-live-auto-pick>";
    const std::string perches =
        "<zarn-active-perch id=\"a\" live=\"false\">\nA\n</zarn-active-perch>\n"
        "<zarn-active-perch id=\"b\" live=\"false\">\nB \"q\"\n</zarn-active-perch>\n";
    struct Case {
        std::optional<std::string> pick;
        std::string resume;
        std::optional<std::string> json_context;  // nothing: the output is plain text
        std::string plain;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "", std::nullopt, ""},
        {std::nullopt, perches, std::nullopt, perches},
        {pick, "", pick, ""},
        {pick, perches, pick + "\n" + perches, ""},
    };
    for (const Case& c : cases) {
        const std::string out = context_output(c.pick, c.resume);
        SCOPED_TRACE(out);
        if (!c.json_context) {
            EXPECT_EQ(out, c.plain);
            EXPECT_EQ(out.find("hookSpecificOutput"), std::string::npos);
            continue;
        }
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.find('\n'), out.size() - 1) << "more than one line";
        const auto doc = nlohmann::ordered_json::parse(out);
        ASSERT_EQ(doc.size(), 1u);
        const auto& hook = doc.at("hookSpecificOutput");
        ASSERT_EQ(hook.size(), 2u);
        EXPECT_EQ(hook.begin().key(), "hookEventName");
        EXPECT_EQ(hook.at("hookEventName"), "SessionStart");
        EXPECT_EQ(hook.at("additionalContext"), *c.json_context);
    }
}

// The run prints what the steps gave in that one form, and a step that stops gives nothing
// without taking the other's text with it.
TEST_F(SessionStart, TheRunPrintsThePickerBlockAndThePerchBlocksAsOneLine) {
    const auto line = [](const std::string& context) {
        return nlohmann::ordered_json{
                   {"hookSpecificOutput",
                    {{"hookEventName", "SessionStart"}, {"additionalContext", context}}}}
                   .dump() +
               "\n";
    };
    struct Case {
        bool pick_stops, resume_stops;
        std::string out;
    };
    for (const Case& c : {Case{false, false, line("PICK\nPERCH\n")}, Case{true, false, "PERCH\n"},
                          Case{false, true, line("PICK")}, Case{true, true, ""}}) {
        context_steps().reorient = [](std::string_view, const std::optional<std::string>&) {
            return false;
        };
        context_steps().auto_pick = [&](std::string_view) -> std::optional<std::string> {
            if (c.pick_stops) throw std::runtime_error("stop");
            return "PICK";
        };
        context_steps().resume = [&](std::string_view) -> std::string {
            if (c.resume_stops) throw std::runtime_error("stop");
            return "PERCH\n";
        };
        ::testing::internal::CaptureStdout();
        run_with_input("{}");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out)
            << c.pick_stops << c.resume_stops;
    }
}

}  // namespace session_start_test
}  // namespace zarn::plugin_session_start
