// `_echo-commune` through the built tool with the fake client found on PATH as `claude`:
// what the job is given, what reaches Psyche (and Self), where the cursor ends, and the runs
// that must deliver nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/messaging/spool.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/e2e.h"
#include "support/fake_claude.h"
#include "support/spool_drains.h"
#include "support/test_env.h"
#include "zarn/echo_commune.h"

namespace zarn {
namespace echo_commune_e2e_test {

namespace fs = std::filesystem;
using testing::Ran;
using testing::read_file;
using testing::run_zarn;
using testing::write_file;

constexpr const char* UUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* BRIEF = "Self wrote the parser <fast> & fixed the cap";

std::string said(const std::string& stamp, const std::string& text) {
    return R"({"timestamp":")" + stamp +
           R"(","type":"assistant","message":{"content":[{"type":"text","text":")" + text +
           R"("}]}})";
}

class EchoCommuneE2E : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        project_ = tmp() / "project";
        fs::create_directories(project_);
        const fs::path config = tmp() / "claude";
        platform::env_set("CLAUDE_CONFIG_DIR", platform::path_to_utf8(config));
        transcript_ =
            config / "projects" / encode_project_path(project_) / (std::string(UUID) + ".jsonl");
        write_file(transcript_, said("2024-04-20T08:00:01Z", "wrote the parser") + "\n" +
                                    said("2024-04-20T08:00:02Z", "fixed the cap") + "\n");
        fs::create_directories(perch_dir("selfa"));
        fs::create_directories(perch_dir("selfa-psyche"));
        ASSERT_TRUE(write_info_json(info_file("selfa"),
                                    InfoJson::create("selfa", "listen", testing::DEAD_PID, UUID,
                                                     PerchState::Live, std::nullopt,
                                                     platform::path_to_utf8(project_)))
                        .ok());
        // The fake client first on PATH; an echo job's brief is whatever the script answers.
        client_.emplace(tmp() / "fake-claude");
        // The job must never see Self's session id.
        platform::env_set("ZARN_SESSION_ID", UUID);
    }

    Ran commune(std::vector<std::string> flags) {
        std::vector<std::string> args = {"_echo-commune"};
        args.insert(args.end(), flags.begin(), flags.end());
        for (const char* a : {UUID, "selfa", "selfa-psyche"}) args.push_back(a);
        return run_zarn(args, std::nullopt, project_);
    }

    // Scripts the next echo job's answer: its brief, and what else the entry says.
    void next_job(nlohmann::json entry) const {
        entry["role"] = "echo";
        if (!entry.contains("result")) entry["result"] = BRIEF;
        client_->script(entry);
    }

    std::vector<nlohmann::json> client_calls() const { return client_->calls(); }
    // Every job that started, also one ended before it could finish.
    std::size_t jobs_started() const {
        const std::string text = read_file(client_->dir() / "started.jsonl");
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    bool client_ran() const { return fs::exists(client_->dir() / "started.jsonl"); }

    std::vector<std::string> spooled(const std::string& id) const {
        auto rows = drain_all(id, zarnery_dir());
        return rows ? *rows : std::vector<std::string>{};
    }

    std::vector<fs::path> excerpt_files() const {
        std::vector<fs::path> found;
        std::error_code ec;
        for (fs::directory_iterator it(home() / "psyches" / "tracked", ec), end; !ec && it != end;
             it.increment(ec)) {
            if (platform::path_to_utf8(it->path().filename()).rfind("echo-input-", 0) == 0)
                found.push_back(it->path());
        }
        return found;
    }

    fs::path cursor() const { return last_commune_epoch_path("selfa"); }

    fs::path project_, transcript_;
    std::optional<testing::FakeClaude> client_;
};

TEST_F(EchoCommuneE2E, TheBriefReachesPsycheFromAJobGivenTheExcerpt) {
    next_job({});
    const std::int64_t before = now_unix();
    const Ran r = commune({});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ECHO-COMMUNE: excerpt=Ok lines=2 job=0 briefs=1\n");

    const auto to_psyche = spooled("selfa-psyche");
    ASSERT_EQ(to_psyche.size(), 1u);
    EXPECT_TRUE(to_psyche[0].starts_with(
        "__REPLY_TO__:selfa-psyche\n<EVENT type=\"echo_commune\" from=\"selfa-psyche\" "))
        << to_psyche[0];
    EXPECT_TRUE(
        to_psyche[0].ends_with(">Self wrote the parser &lt;fast&gt; &amp; fixed the cap</EVENT>"));
    EXPECT_TRUE(spooled("selfa").empty());

    const auto calls = client_calls();
    ASSERT_EQ(calls.size(), 1u);
    const nlohmann::json& call = calls[0];
    EXPECT_EQ(call["role"], "echo");
    EXPECT_TRUE(fs::equivalent(platform::u8path(call["cwd"].get<std::string>()),
                               home() / "psyches" / "tracked"));
    const auto argv = call["argv"].get<std::vector<std::string>>();
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    const std::string dir = platform::path_to_utf8(psyche_dir());
    EXPECT_EQ(args, (std::vector<std::string>{
                        "-p", "--model", "haiku", "--effort", "low", "--output-format", "json",
                        "--no-session-persistence", "--disable-slash-commands", "--allowed-tools",
                        "Read Grep Glob Bash(git log) Bash(git diff) Bash(git status)", "--add-dir",
                        dir, "--add-dir", platform::path_to_utf8(transcript_.parent_path())}));
    EXPECT_EQ(call["env"]["ZARN_ECHO_COMMUNE"], "1");
    EXPECT_TRUE(call["env"]["ZARN_SESSION_ID"].is_null());
    // The excerpt existed while the job ran, and the prompt names it by its full path.
    ASSERT_EQ(call["excerpts"].size(), 1u);
    const nlohmann::json& excerpt = call["excerpts"][0];
    const std::string prompt = call["stdin"].get<std::string>();
    EXPECT_NE(excerpt["text"].get<std::string>().find("fixed the cap"), std::string::npos);
    EXPECT_NE(prompt.find(platform::path_to_utf8(
                  psyche_dir() / platform::u8path(excerpt["name"].get<std::string>()))),
              std::string::npos)
        << prompt;

    // The cursor holds a time from before the job started; the excerpt is gone.
    const std::int64_t moved = std::stoll(read_file(cursor()));
    EXPECT_GE(moved, before);
    EXPECT_LE(moved, call["start"].get<std::int64_t>() / 1000);
    EXPECT_TRUE(excerpt_files().empty());
}

#ifdef _WIN32
// The usual npm install puts only a batch script on PATH: the job still runs, through cmd.exe,
// and the allowed-tools list, which holds blanks, reaches the client as one argument.
TEST_F(EchoCommuneE2E, AClientInstalledAsABatchScriptRunsTheJobWithItsArgumentsWhole) {
    next_job({});
    const fs::path bin = tmp() / "npm";
    std::string script = "@\"";
    script += platform::path_to_utf8(testing::client_bin_dir() / "claude.exe");
    script += "\" %*\r\n";
    write_file(bin / "claude.cmd", script);
    platform::env_set("PATH", platform::path_to_utf8(bin));
    const Ran r = commune({});
    EXPECT_EQ(r.err, "ECHO-COMMUNE: excerpt=Ok lines=2 job=0 briefs=1\n");
    const auto calls = client_calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto argv = calls[0]["argv"].get<std::vector<std::string>>();
    ASSERT_EQ(argv.size(), 16u) << calls[0].dump();
    EXPECT_EQ(argv[10], "--allowed-tools");
    EXPECT_EQ(argv[11], "Read Grep Glob Bash(git log) Bash(git diff) Bash(git status)");
    EXPECT_EQ(argv[13], platform::path_to_utf8(psyche_dir()));
    EXPECT_EQ(spooled("selfa-psyche").size(), 1u);
}
#endif

TEST_F(EchoCommuneE2E, ForwardingAlsoBriefsSelf) {
    next_job({});
    const Ran r = commune({"--force", "--forward-to-self"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto to_psyche = spooled("selfa-psyche");
    const auto to_self = spooled("selfa");
    ASSERT_EQ(to_psyche.size(), 1u);
    ASSERT_EQ(to_self.size(), 1u);
    EXPECT_EQ(to_self[0], to_psyche[0]);
}

TEST_F(EchoCommuneE2E, AFailedOrTimedOutJobDeliversNothingAndLeavesTheCursor) {
    struct Case {
        std::string mode;
        nlohmann::json answer;
        std::string job;
    };
    write_file(cursor(), "1713600000");
    // A job that prints its brief but fails, and one that would answer only after two minutes.
    for (const Case& c : {Case{"fail", {{"exit", 1}}, "job=1"},
                          Case{"sleep", {{"delay_ms", 120000}}, "job=timeout"}}) {
        next_job(c.answer);
        platform::env_set(std::string(echo_commune::JOB_LIMIT_TEST_ENV),
                          platform::is_windows() ? "8000" : "2000");
        const Ran r = commune({});
        EXPECT_EQ(r.code, 1) << c.mode;
        EXPECT_NE(r.err.find(c.job), std::string::npos) << r.err;
        EXPECT_TRUE(spooled("selfa-psyche").empty()) << c.mode;
        EXPECT_EQ(read_file(cursor()), "1713600000") << c.mode;
        EXPECT_TRUE(excerpt_files().empty()) << c.mode;
    }
    EXPECT_EQ(jobs_started(), 2u);
    // The timed-out job was ended before it could record its end.
    EXPECT_EQ(client_calls().size(), 1u);
}

TEST_F(EchoCommuneE2E, ArgumentsThatWouldBecomeBadPathsAreRefusedWithNothingWritten) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"_echo-commune", "../x", "selfa", "selfa-psyche"},
          {"_echo-commune", UUID, "selfa", "../psyche"},
          {"_echo-commune", UUID, "a b", "selfa-psyche"}}) {
        const Ran r = run_zarn(args, std::nullopt, project_);
        EXPECT_EQ(r.code, 1) << args[1];
        EXPECT_NE(r.err.find("invalid"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(home() / "psyches"));
    EXPECT_FALSE(fs::exists(cursor()));
    EXPECT_FALSE(client_ran());
    EXPECT_FALSE(fs::exists(project_ / ".claude"));
}

// Nothing to brief starts no paid job, forced or not: a transcript with nothing new, or none at
// all. Each run still says what it did.
TEST_F(EchoCommuneE2E, NothingToBriefStartsNoJobEvenWhenForced) {
    next_job({});
    const std::string transcript = read_file(transcript_);
    write_file(cursor(), "1800000000");  // after every line of the transcript
    for (const auto& flags : {std::vector<std::string>{}, std::vector<std::string>{"--force"}}) {
        const Ran r = commune(flags);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "ECHO-COMMUNE: excerpt=Ok lines=0 job=skipped briefs=0\n");
    }
    fs::remove(cursor());
    fs::remove(transcript_);
    for (const auto& flags : {std::vector<std::string>{}, std::vector<std::string>{"--force"}}) {
        const Ran r = commune(flags);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "ECHO-COMMUNE: excerpt=Missing lines=0 job=skipped briefs=0\n");
    }
    EXPECT_FALSE(client_ran());
    EXPECT_TRUE(spooled("selfa-psyche").empty());
    EXPECT_FALSE(fs::exists(cursor()));

    // Something new, forced: the job runs and its brief reaches Psyche.
    write_file(transcript_, transcript);
    const Ran r = commune({"--force"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "ECHO-COMMUNE: excerpt=Ok lines=2 job=0 briefs=1\n");
    EXPECT_EQ(client_calls().size(), 1u);
    EXPECT_EQ(spooled("selfa-psyche").size(), 1u);
}

TEST_F(EchoCommuneE2E, TwoRunsAtOnceUseTwoExcerptFiles) {
    // Each job answers only once both have started, so the two runs surely overlap: one that
    // ended before the other began could rightly take the same name again.
    next_job({{"started_calls", 2}});
    next_job({{"started_calls", 2}});
    auto first = testing::run_zarn_async({"_echo-commune", UUID, "selfa", "selfa-psyche"},
                                         std::nullopt, project_);
    auto second = testing::run_zarn_async(
        {"_echo-commune", "--force", UUID, "selfa", "selfa-psyche"}, std::nullopt, project_);
    const Ran a = first.get(), b = second.get();
    EXPECT_EQ(a.code, 0) << a.err;
    EXPECT_EQ(b.code, 0) << b.err;
    const auto calls = client_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0]["stdin"], calls[1]["stdin"]);
    EXPECT_TRUE(excerpt_files().empty());
}

}  // namespace echo_commune_e2e_test
}  // namespace zarn
