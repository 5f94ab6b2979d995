// What reaches the model of the hook outputs the tool prints: a hookSpecificOutput line is read
// as context from PreToolUse, UserPromptSubmit and SessionStart hooks, plain text from a
// PreToolUse hook is not, and the client's size limit on one PreToolUse context.
#include <gtest/gtest.h>

#include "real_client.h"

namespace zarn::testing {
namespace client_hooks_test {

using nlohmann::json;

std::string context_line(const std::string& event, const std::string& text) {
    return json{{"hookSpecificOutput", {{"hookEventName", event}, {"additionalContext", text}}}}
               .dump() +
           "\n";
}

class HookProbe : public RealClientTest {
  protected:
    // Each hook prints a file's bytes, so the output is exactly what the test wrote.
    json printing(const std::string& name, const std::string& output) {
        const fs::path file = tmp() / "hook-out" / name;
        fs::create_directories(file.parent_path());
        write_file(file, output);
        return {{"matcher", ""},
                {"hooks",
                 json::array({{{"type", "command"}, {"command", "cat '" + file.string() + "'"}}})}};
    }

    // One turn: a Bash call, then a final answer; the calls the stub saw, oldest first.
    std::vector<StubRequest> one_tool_turn(const json& hooks) {
        write_settings({{"hooks", hooks}});
        script(json::array({{{"tool", {{"name", "Bash"}, {"input", {{"command", "echo ran"}}}}}},
                            {{"tool_result", true}, {"text", "finished"}}}));
        const std::size_t before = messages_requests().size();
        const ClientRun run =
            run_client({"-p", "--output-format", "json", "--allowedTools", "Bash"}, "go");
        EXPECT_EQ(run.code, 0) << run.err;
        auto calls = messages_requests();
        calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
        EXPECT_GE(calls.size(), 2u) << "the turn did not call the model twice";
        return calls;
    }
};

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(HookProbe, ContextLinesReachTheModelAndPlainPreToolUseTextDoesNot) {
    const auto calls = one_tool_turn(
        {{"PreToolUse",
          json::array({printing("pre-json", context_line("PreToolUse", "PRE-JSON-CTX")),
                       printing("pre-plain", "PRE-PLAIN-CTX\n")})},
         {"UserPromptSubmit",
          json::array({printing("prompt", context_line("UserPromptSubmit", "PROMPT-JSON-CTX"))})},
         {"SessionStart",
          json::array({printing("start", context_line("SessionStart", "START-JSON-CTX"))})}});
    ASSERT_GE(calls.size(), 2u);
    const StubRequest& first = calls.front();
    const StubRequest& after_tool = calls.back();

    EXPECT_TRUE(holds(first.all_text(), "PROMPT-JSON-CTX"));
    EXPECT_TRUE(holds(first.all_text(), "START-JSON-CTX"));
    // A lone context line is read as JSON: its text arrives, not the line itself.
    EXPECT_FALSE(holds(first.all_text(), "hookSpecificOutput"));
    EXPECT_FALSE(holds(first.all_text(), "PRE-JSON-CTX"))
        << "PreToolUse context before any tool call";

    EXPECT_TRUE(holds(after_tool.after_last_tool_result(), "PRE-JSON-CTX"));
    EXPECT_FALSE(holds(after_tool.all_text(), "PRE-PLAIN-CTX"))
        << "plain PreToolUse output reached the model";
}

// A SessionStart hook whose context line is followed by plain text: the client then takes the
// whole output as plain text, so the model reads the raw JSON line and the text after it.
TEST_F(HookProbe, SessionStartContextLineFollowedByPlainTextArrivesAsRawText) {
    const auto calls = one_tool_turn(
        {{"SessionStart",
          json::array({printing(
              "start", context_line("SessionStart", "START-JSON-CTX") + "PLAIN-AFTER-LINE\n")})}});
    ASSERT_FALSE(calls.empty());
    const std::string text = calls.front().all_text();
    EXPECT_TRUE(holds(text, "PLAIN-AFTER-LINE"));
    EXPECT_TRUE(holds(text, "START-JSON-CTX"));
    EXPECT_TRUE(holds(text, "\"hookSpecificOutput\"")) << "the line was read as JSON after all";
}

// Up to 10,000 characters a PreToolUse context reaches the model whole; one more and the client
// keeps it in a file and sends a short preview instead.
TEST_F(HookProbe, PreToolUseContextIsWholeUpToTenThousandCharacters) {
    struct Case {
        std::size_t size;
        bool whole;
    };
    for (const Case c : {Case{10000, true}, Case{10001, false}}) {
        SCOPED_TRACE(c.size);
        const std::string tail = "-END-" + std::to_string(c.size);
        const std::string context = std::string(c.size - tail.size(), 'x') + tail;
        const auto calls = one_tool_turn(
            {{"PreToolUse", json::array({printing("pre-" + std::to_string(c.size),
                                                  context_line("PreToolUse", context))})}});
        ASSERT_GE(calls.size(), 2u);
        const std::string after = calls.back().after_last_tool_result();
        EXPECT_EQ(holds(after, context), c.whole);
        // Either way the start of it arrives: whole, or as the preview.
        EXPECT_TRUE(holds(after, context.substr(0, 1000)));
    }
}

}  // namespace client_hooks_test
}  // namespace zarn::testing
