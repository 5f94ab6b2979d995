// `_echo-commune` through the built tool with a stand-in client found on PATH as `claude`:
// what the job is given, what reaches Psyche (and Self), where the cursor ends, and the runs
// that must deliver nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/messaging/spool.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/e2e.h"
#include "support/test_env.h"
#include "util/json_strict.h"
#include "zarn/echo_commune.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::Ran;
using testing::run_zarn;
using testing::write_file;

constexpr const char* UUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string said(const std::string& stamp, const std::string& text) {
    return R"({"timestamp":")" + stamp + R"(","type":"assistant","message":{"content":[{"type":"text","text":")" +
           text + R"("}]}})";
}

class EchoCommuneE2E : public testing::HomeTest {
protected:
    void SetUp() override {
        HomeTest::SetUp();
        project_ = tmp() / "project";
        fs::create_directories(project_);
        const fs::path config = tmp() / "claude";
        platform::env_set("CLAUDE_CONFIG_DIR", platform::path_to_utf8(config));
        transcript_ = config / "projects" / encode_project_path(project_) / (std::string(UUID) + ".jsonl");
        write_file(transcript_, said("2024-04-20T08:00:01Z", "wrote the parser") + "\n" +
                                    said("2024-04-20T08:00:02Z", "fixed the cap") + "\n");
        fs::create_directories(perch_dir("selfa"));
        fs::create_directories(perch_dir("selfa-psyche"));
        ASSERT_TRUE(write_info_json(info_file("selfa"),
                                    InfoJson::create("selfa", "listen", testing::DEAD_PID, UUID, PerchState::Live,
                                                     std::nullopt, platform::path_to_utf8(project_)))
                        .ok());
        // The stand-in client, under the client's own name, first on PATH.
        const fs::path bin = tmp() / "bin";
        fs::create_directories(bin);
        fs::copy_file(testing::fake_exe("echo_client"),
                      bin / (platform::is_windows() ? "claude.exe" : "claude"));
        const std::string old_path = platform::env_get("PATH").value_or("");
        platform::env_set("PATH", platform::path_to_utf8(bin) + (platform::is_windows() ? ";" : ":") + old_path);
        record_ = tmp() / "client-record.jsonl";
        platform::env_set("ZARN_FAKE_CLIENT_RECORD", platform::path_to_utf8(record_));
        platform::env_set("ZARN_FAKE_CLIENT_RESULT", "Self wrote the parser <fast> & fixed the cap");
        // The job must never see Self's session id.
        platform::env_set("ZARN_SESSION_ID", UUID);
    }

    Ran commune(std::vector<std::string> flags) {
        std::vector<std::string> args = {"_echo-commune"};
        args.insert(args.end(), flags.begin(), flags.end());
        for (const char* a : {UUID, "selfa", "selfa-psyche"}) args.push_back(a);
        return run_zarn(args, std::nullopt, project_);
    }

    std::vector<json::Value> client_calls() const {
        std::vector<json::Value> calls;
        if (!fs::exists(record_)) return calls;
        const std::string text = read_file(record_);
        std::size_t start = 0;
        for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
            auto v = json::parse(std::string_view(text).substr(start, lf - start));
            EXPECT_TRUE(v.ok());
            if (v) calls.push_back(*v);
        }
        return calls;
    }

    std::vector<std::string> spooled(const std::string& id) const {
        auto rows = drain_all(id, zarnery_dir());
        return rows ? *rows : std::vector<std::string>{};
    }

    std::vector<fs::path> excerpt_files() const {
        std::vector<fs::path> found;
        std::error_code ec;
        for (fs::directory_iterator it(home() / "psyches" / "tracked", ec), end; !ec && it != end; it.increment(ec)) {
            if (platform::path_to_utf8(it->path().filename()).rfind("echo-input-", 0) == 0) found.push_back(it->path());
        }
        return found;
    }

    fs::path cursor() const { return last_commune_epoch_path("selfa"); }

    fs::path project_, transcript_, record_;
};

TEST_F(EchoCommuneE2E, TheBriefReachesPsycheFromAJobGivenTheExcerpt) {
    const std::int64_t before = now_unix();
    const Ran r = commune({});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ECHO-COMMUNE: excerpt=Ok lines=2 job=0 briefs=1\n");

    const auto to_psyche = spooled("selfa-psyche");
    ASSERT_EQ(to_psyche.size(), 1u);
    EXPECT_TRUE(to_psyche[0].starts_with("__REPLY_TO__:selfa-psyche\n<EVENT type=\"echo_commune\" from=\"selfa-psyche\" "))
        << to_psyche[0];
    EXPECT_TRUE(to_psyche[0].ends_with(">Self wrote the parser &lt;fast&gt; &amp; fixed the cap</EVENT>"));
    EXPECT_TRUE(spooled("selfa").empty());

    const auto calls = client_calls();
    ASSERT_EQ(calls.size(), 1u);
    const json::Value& call = calls[0];
    EXPECT_TRUE(fs::equivalent(platform::u8path(call.find("cwd")->text), home() / "psyches" / "tracked"));
    std::vector<std::string> args;
    for (const auto& a : call.find("args")->items) args.push_back(a.text);
    const std::string dir = platform::path_to_utf8(psyche_dir());
    EXPECT_EQ(args, (std::vector<std::string>{"-p", "--model", "haiku", "--effort", "low", "--output-format",
                                              "json", "--no-session-persistence", "--disable-slash-commands",
                                              "--allowed-tools",
                                              "Read Grep Glob Bash(git log) Bash(git diff) Bash(git status)",
                                              "--add-dir", dir, "--add-dir",
                                              platform::path_to_utf8(transcript_.parent_path())}));
    EXPECT_EQ(call.find("echo_commune")->text, "1");
    EXPECT_FALSE(call.find("session_id_seen")->boolean);
    // The excerpt existed while the job ran, and the prompt names it by its full path.
    ASSERT_EQ(call.find("excerpts")->items.size(), 1u);
    const json::Value& excerpt = call.find("excerpts")->items[0];
    EXPECT_NE(excerpt.find("text")->text.find("fixed the cap"), std::string::npos);
    EXPECT_NE(call.find("prompt")->text.find(platform::path_to_utf8(psyche_dir() / platform::u8path(excerpt.find("name")->text))),
              std::string::npos)
        << call.find("prompt")->text;

    // The cursor holds a time from before the job started; the excerpt is gone.
    const std::int64_t moved = std::stoll(read_file(cursor()));
    EXPECT_GE(moved, before);
    EXPECT_LE(moved, std::stoll(call.find("started")->text));
    EXPECT_TRUE(excerpt_files().empty());
}

TEST_F(EchoCommuneE2E, ForwardingAlsoBriefsSelf) {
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
        std::string job;
    };
    write_file(cursor(), "1713600000");
    for (const Case& c : {Case{"fail", "job=1"}, Case{"sleep", "job=timeout"}}) {
        platform::env_set("ZARN_FAKE_CLIENT_MODE", c.mode);
        platform::env_set(std::string(echo_commune::JOB_LIMIT_TEST_ENV),
                          platform::is_windows() ? "8000" : "2000");
        const Ran r = commune({});
        EXPECT_EQ(r.code, 1) << c.mode;
        EXPECT_NE(r.err.find(c.job), std::string::npos) << r.err;
        EXPECT_TRUE(spooled("selfa-psyche").empty()) << c.mode;
        EXPECT_EQ(read_file(cursor()), "1713600000") << c.mode;
        EXPECT_TRUE(excerpt_files().empty()) << c.mode;
    }
    EXPECT_EQ(client_calls().size(), 2u);
}

TEST_F(EchoCommuneE2E, ArgumentsThatWouldBecomeBadPathsAreRefusedWithNothingWritten) {
    for (std::vector<std::string> args : {std::vector<std::string>{"_echo-commune", "../x", "selfa", "selfa-psyche"},
                                          {"_echo-commune", UUID, "selfa", "../psyche"},
                                          {"_echo-commune", UUID, "a b", "selfa-psyche"}}) {
        const Ran r = run_zarn(args, std::nullopt, project_);
        EXPECT_EQ(r.code, 1) << args[1];
        EXPECT_NE(r.err.find("invalid"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(home() / "psyches"));
    EXPECT_FALSE(fs::exists(cursor()));
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_FALSE(fs::exists(project_ / ".claude"));
}

TEST_F(EchoCommuneE2E, NothingNewStartsNoJobUnlessForced) {
    write_file(cursor(), "1800000000");  // after every line of the transcript
    Ran r = commune({});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "ECHO-COMMUNE: excerpt=Ok lines=0 job=skipped briefs=0\n");
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_TRUE(spooled("selfa-psyche").empty());

    fs::remove(transcript_);
    r = commune({});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "ECHO-COMMUNE: excerpt=Missing lines=0 job=skipped briefs=0\n");
    EXPECT_FALSE(fs::exists(record_));

    r = commune({"--force"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(client_calls().size(), 1u);
    EXPECT_EQ(spooled("selfa-psyche").size(), 1u);
}

TEST_F(EchoCommuneE2E, TwoRunsAtOnceUseTwoExcerptFiles) {
    auto first = testing::run_zarn_async({"_echo-commune", UUID, "selfa", "selfa-psyche"}, std::nullopt, project_);
    auto second = testing::run_zarn_async({"_echo-commune", "--force", UUID, "selfa", "selfa-psyche"}, std::nullopt, project_);
    const Ran a = first.get(), b = second.get();
    EXPECT_EQ(a.code, 0) << a.err;
    EXPECT_EQ(b.code, 0) << b.err;
    const auto calls = client_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].find("prompt")->text, calls[1].find("prompt")->text);
    EXPECT_TRUE(excerpt_files().empty());
}

}  // namespace
}  // namespace zarn
