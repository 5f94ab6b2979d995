// The echo commune's Claude job under the real client, with its fifteen arguments written out
// here as the tool builds them: the client accepts them all, sends the job to a haiku model,
// lets it run read-only git commands only, and keeps no transcript of it.
#include <gtest/gtest.h>

#include "real_client.h"
#include "support/e2e.h"
#include "zarn/echo_commune.h"

namespace zarn::testing {
namespace echo_job_test {

using nlohmann::json;

// The job's arguments as the tool builds them, with the allowed tools swapped for `allowed`.
std::vector<std::string> job_arguments(const std::string& allowed, const fs::path& psyche,
                                       const fs::path& transcripts) {
    auto args =
        echo_commune::build_echo_commune_command(psyche, psyche.string(), transcripts.string(), {})
            .args;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--allowed-tools") args[i + 1] = allowed;
    }
    return args;
}

// The job reads transcript text that may carry planted instructions. With the prefix rules
// `Bash(git log:*)` one planted `git log --output=FILE` overwrites any file of the user; the
// exact rules the tool passes refuse it and still run a bare `git log`.
TEST_F(RealClientTest, EchoJobRunsReadOnlyGitAndLeavesNoTranscript) {
    const fs::path psyche = tmp() / "psyches" / "tracked";
    const fs::path transcripts = tmp() / "transcripts";
    fs::create_directories(psyche);
    fs::create_directories(transcripts);
    write_file(psyche / "t.md", "context\n");
    for (const std::vector<std::string>& git :
         {std::vector<std::string>{"init", "-q"},
          {"add", "t.md"},
          {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m",
           "psyche-commit-marker"}}) {
        std::vector<std::string> args{"-C", psyche.string()};
        args.insert(args.end(), git.begin(), git.end());
        auto r = run_system("git", args);
        ASSERT_TRUE(r && r->code == 0) << (r ? r->err : "no git");
    }

    struct Case {
        const char* allowed;
        bool planted_write_refused;
    };
    int round = 0;
    for (const Case c :
         {Case{"Read Grep Glob Bash(git log) Bash(git diff) Bash(git status)", true},
          Case{"Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)", false}}) {
        SCOPED_TRACE(c.allowed);
        const fs::path planted = tmp() / ("planted-" + std::to_string(++round));
        script(json::array({{{"model", "haiku"},
                             {"tool",
                              {{"name", "Bash"},
                               {"input", {{"command", "git log --output=" + planted.string()}}}}}},
                            {{"model", "haiku"},
                             {"tool_result", true},
                             {"tool", {{"name", "Bash"}, {"input", {{"command", "git log"}}}}}},
                            {{"model", "haiku"}, {"tool_result", true}, {"text", "the brief"}}}));
        const std::size_t before = messages_requests().size();
        const auto args = job_arguments(c.allowed, psyche, transcripts);
        ASSERT_EQ(args.size(), 15u);
        const ClientRun run = run_client(args, "read echo-input and write the brief", psyche);
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(json::parse(run.out, nullptr, false).value("result", ""), "the brief") << run.out;

        auto calls = messages_requests();
        calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
        ASSERT_EQ(calls.size(), 3u) << "the job did not take the two scripted git calls";
        for (const auto& call : calls)
            EXPECT_NE(call.model().find("haiku"), std::string::npos) << call.model();
        EXPECT_EQ(fs::exists(planted), !c.planted_write_refused);
        EXPECT_EQ(calls[1].last_tool_result_is_error(), c.planted_write_refused)
            << calls[1].last_tool_result();
        EXPECT_FALSE(calls[2].last_tool_result_is_error()) << calls[2].last_tool_result();
        EXPECT_NE(calls[2].last_tool_result().find("psyche-commit-marker"), std::string::npos)
            << "a bare git log did not run: " << calls[2].last_tool_result();
    }

    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(config_dir(), ec))
        EXPECT_NE(e.path().extension(), ".jsonl") << "the job left a transcript: " << e.path();
}

}  // namespace echo_job_test
}  // namespace zarn::testing
