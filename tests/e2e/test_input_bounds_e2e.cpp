// Outside input past its bounds: settings too large or too deep, a hook's standard input too
// large or without end, a client answer too large. Each step skips with its own message, and
// a hook still ends with exit 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/host/hook_input.h"
#include "common/host/settings_sync.h"
#include "common/live/claude_client.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/e2e.h"
#include "support/fake_claude.h"
#include "support/test_env.h"

namespace zarn {
namespace input_bounds_e2e_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_zarn;
using testing::write_file;

// Session id placed in hook inputs and client arguments. Its export line in the env file shows
// whether an input was read.
constexpr const char* SESSION = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// Writes depth opening brackets, then as many closing ones, so nested(2) is "[[]]". Wrapped in
// {"deep":...}, the object adds one level. nested(SETTINGS_DEPTH_LIMIT) therefore goes one past
// the bound, and nested(SETTINGS_DEPTH_LIMIT - 1) reaches it exactly.
std::string nested(std::size_t depth) {
    std::string s(depth, '[');
    s.append(depth, ']');
    return s;
}

// Points CLAUDE_ENV_FILE at a file in the test's folder, where session start writes its export
// lines, and gives the command a project folder to run in.
class InputBounds : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        env_file_ = tmp() / "session.env";
        platform::env_set("CLAUDE_ENV_FILE", platform::path_to_utf8(env_file_));
        project_ = tmp() / "project";
        fs::create_directories(project_);
    }
    fs::path settings() const { return tmp() / "user" / ".claude" / "settings.json"; }
    testing::Ran session_start(const std::string& input) {
        return run_zarn({"plugin-session-start"}, input, project_);
    }
    fs::path env_file_;
    fs::path project_;
};

TEST_F(InputBounds, SettingsPastASizeOrDepthBoundAreSkippedAsMalformed) {
    // These two lines on standard error tell a synced settings file from a skipped one.
    const std::string synced = "[zarn] synced settings.json env:";
    const std::string malformed = "[zarn] settings.json sync: malformed JSON, skipping";
    // Padding inside a string value keeps the text valid JSON of an exact size.
    auto sized = [](std::size_t total) {
        const std::string head = "{\"pad\":\"";
        // The 8-byte head and the 2-byte `"}` around the padding make the text exactly `total`
        // bytes: sized(20) is the head, ten p's and the tail.
        return head + std::string(total - head.size() - 2, 'p') + "\"}";
    };
    struct Case {
        const char* name;
        std::string settings;
        std::string expect;  // what standard error holds
    };
    const std::vector<Case> cases = {
        {"deep past the bound", "{\"deep\":" + nested(100000) + "}", malformed},
        {"one level past the bound", "{\"deep\":" + nested(SETTINGS_DEPTH_LIMIT) + "}", malformed},
        {"at the depth bound", "{\"deep\":" + nested(SETTINGS_DEPTH_LIMIT - 1) + "}", synced},
        {"one byte past the size bound", sized(SETTINGS_SIZE_LIMIT + 1), malformed},
        {"at the size bound", sized(SETTINGS_SIZE_LIMIT), synced},
    };
    for (const auto& c : cases) {
        write_file(settings(), c.settings);
        const auto r = session_start("{}");
        EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.expect), std::string::npos)
            << c.name << ": " << r.err.substr(0, 400);
        // A skipped file is left byte for byte as written, while a synced one has gained a LIVE
        // entry. Using EXPECT_TRUE with == keeps a failure from printing texts of up to 200000
        // bytes.
        if (c.expect == malformed) {
            EXPECT_TRUE(read_file(settings()) == c.settings) << c.name;
        } else {
            EXPECT_NE(read_file(settings()).find("\"LIVE\""), std::string::npos) << c.name;
        }
        // The steps after the sync still ran: the env lines are there.
        EXPECT_NE(read_file(env_file_).find("export ZARN="), std::string::npos) << c.name;
        // Removed so that the next case's check sees only its own run's lines.
        fs::remove(env_file_);
    }
}

TEST_F(InputBounds, AHookInputPastItsBoundCountsAsNoInput) {
    const std::string input = std::string("{\"session_id\":\"") + SESSION + "\"}";
    struct Case {
        const char* name;
        std::string text;
        bool session_line;
    };
    // White space after the object keeps the input valid JSON whatever its length.
    const std::vector<Case> cases = {
        {"at the bound", input + std::string(HOOK_INPUT_LIMIT - input.size(), ' '), true},
        {"one byte past it", input + std::string(HOOK_INPUT_LIMIT - input.size() + 1, ' '), false},
    };
    // At the bound, the session id is exported. One byte more and the whole input is dropped, yet
    // the run still exits 0 and writes the other env lines.
    for (const auto& c : cases) {
        const auto r = session_start(c.text);
        EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
        const std::string env = read_file(env_file_);
        EXPECT_NE(env.find("export ZARN="), std::string::npos) << c.name;
        EXPECT_EQ(env.find(std::string("export ZARN_SESSION_ID=\"") + SESSION + "\"") !=
                      std::string::npos,
                  c.session_line)
            << c.name << ": " << env;
        fs::remove(env_file_);
    }
    for (const char* hook :
         {"hook-subagent-start", "hook-subagent-stop", "hook-prompt", "hook-check"}) {
        // HOOK_INPUT_LIMIT + 1 open braces are both oversized and unparsable, and each hook must
        // still exit 0.
        const auto r = run_zarn({hook}, std::string(HOOK_INPUT_LIMIT + 1, '{'), project_);
        EXPECT_EQ(r.code, 0) << hook << ": " << r.err;
    }
}

#ifndef _WIN32
// Standard input without end (the null device's endless zeros) is read only to the bound.
TEST_F(InputBounds, AnEndlessHookInputStopsAtTheBound) {
    for (const char* hook : {"hook-subagent-start", "hook-subagent-stop", "hook-prompt",
                             "hook-check", "hook-idle", "plugin-session-start"}) {
        // exec replaces the shell, so the exit code and standard error are the tool's own; $0 and
        // $1 take the two arguments after the script.
        const auto r =
            testing::run_system("sh", {"-c", "exec \"$0\" \"$1\" < /dev/zero",
                                       platform::path_to_utf8(testing::zarn_exe()), hook});
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->code, 0) << hook << ": " << r->err;
        EXPECT_EQ(r->err.find("internal error"), std::string::npos) << hook << ": " << r->err;
    }
    // plugin-session-start still wrote its env lines after stopping at the bound of its endless
    // input.
    EXPECT_NE(read_file(env_file_).find("export ZARN="), std::string::npos);
}
#endif

TEST_F(InputBounds, AClientAnswerPastItsBoundIsNoResponse) {
    testing::FakeClaude fake(tmp() / "fake");
    // `big` is longer than CLIENT_ANSWER_LIMIT by its wrapper text, so the captured output stops
    // at exactly the limit and is flagged as over.
    const std::string big = "{\"result\":\"" + std::string(CLIENT_ANSWER_LIMIT, 'r') + "\"}";
    // This answer is small in bytes but nested one level past the depth bound, which also counts
    // as over the limit. `fits` is one level shallower and yields its result.
    const std::string deep = "{\"result\":\"x\",\"more\":" + nested(CLIENT_ANSWER_DEPTH) + "}";
    const std::string fits = "{\"result\":\"x\",\"more\":" + nested(CLIENT_ANSWER_DEPTH - 1) + "}";
    // The three scripted answers are taken by the three runs below, in this order.
    fake.script({{"raw", big}});
    fake.script({{"raw", deep}});
    fake.script({{"raw", fits}});
    const ClientCall call{"claude", init_client_args(SESSION), "hello", tmp(),
                          client_env(platform::env_all())};

    const ClientRun huge = run_client(call, std::chrono::minutes(2));
    ASSERT_TRUE(huge.started) << huge.failure;
    EXPECT_EQ(huge.exit_code, 0);
    EXPECT_TRUE(huge.out_over_limit);
    EXPECT_EQ(huge.out.size(), CLIENT_ANSWER_LIMIT);
    auto answer = read_client_answer(huge);
    EXPECT_TRUE(answer.over_limit);
    EXPECT_FALSE(answer.response.has_value());

    const ClientRun too_deep = run_client(call, std::chrono::minutes(2));
    ASSERT_TRUE(too_deep.started) << too_deep.failure;
    answer = read_client_answer(too_deep);
    EXPECT_TRUE(answer.over_limit);
    EXPECT_FALSE(answer.response.has_value());

    const ClientRun ok = run_client(call, std::chrono::minutes(2));
    answer = read_client_answer(ok);
    EXPECT_FALSE(answer.over_limit);
    EXPECT_EQ(answer.response, "x");
}

}  // namespace input_bounds_e2e_test
}  // namespace zarn
