#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/app.h"
#include "test_cli_runners.h"
#include "util/fatal.h"

namespace zarn::cli {
namespace cli_app_test {

struct Ran {
    int code;
    std::string out;
    std::string err;
};

Ran run_words(RecordingRunners& runners, std::vector<std::string> words) {
    words.insert(words.begin(), "zarn");
    Ran r{0, {}, {}};
    r.code = run(words, runners, r.out, r.err);
    return r;
}

TEST(CliApp, HelpAndVersionGoToStandardOutputWithZero) {
    RecordingRunners runners;
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {}, {"help"}, {"-V"}, {"live"}, {"send", "--help"}}) {
        const Ran r = run_words(runners, words);
        EXPECT_EQ(r.code, 0);
        EXPECT_FALSE(r.out.empty());
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
    EXPECT_EQ(run_words(runners, {"--version"}).out, "zarn 1.10.10\n");
    EXPECT_EQ(runners.calls(), 0);
}

TEST(CliApp, UsageErrorsExit64WithMessageAndUsageOnStandardError) {
    RecordingRunners runners;
    const std::vector<std::vector<std::string>> bad = {{"nosuch"},
                                                       {"setup"},
                                                       {"send", "b1", "--bogus"},
                                                       {"list", "--all", "--offline"},
                                                       {"poll", "a1", "--timeout", "-5"},
                                                       {"live", "start"},
                                                       {"live", "nosuch"},
                                                       {"setup", "a1", "-V"}};
    for (const auto& words : bad) {
        const Ran r = run_words(runners, words);
        EXPECT_EQ(r.code, 64) << words.front();
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        EXPECT_TRUE(r.err.find("\nUsage: zarn") != std::string::npos) << r.err;
    }
    EXPECT_EQ(run_words(runners, {"setup"}).err,
              "error: the following required arguments were not provided:\n  <ID>\n\n"
              "Usage: zarn setup <ID> [MODE]\n\nFor more information, try '--help'.\n");
    EXPECT_EQ(runners.calls(), 0);
}

TEST(CliApp, TheRunnersCodeIsTheExitCode) {
    RecordingRunners runners;
    runners.answer = [] { return 3; };
    const Ran r = run_words(runners, {"deliver", "b1"});
    EXPECT_EQ(r.code, 3);
    ASSERT_EQ(runners.top.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Send>(runners.top.front()));
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(r.err.empty());
}

TEST(CliApp, AnyOtherStandardExceptionIsAnInternalErrorWithExitOne) {
    struct Case {
        std::function<int()> runner;
        std::string err;
    };
    const std::vector<Case> cases = {
        {[]() -> int { throw std::runtime_error("boom"); }, "zarn: internal error: boom\n"},
        {[]() -> int { throw std::bad_alloc(); }, "zarn: internal error: std::bad_alloc\n"},
        {[]() -> int { return std::vector<int>{}.at(3); }, "zarn: internal error: "},
    };
    for (const auto& c : cases) {
        RecordingRunners runners;
        runners.answer = c.runner;
        const Ran r = run_words(runners, {"send", "b1"});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
        EXPECT_TRUE(r.out.empty());
    }
}

TEST(CliApp, AStopBecomesExitOneWithItsMessage) {
    RecordingRunners runners;
    runners.answer = []() -> int { zarn::stop("cannot reach b1 (100%)"); };
    const Ran r = run_words(runners, {"send", "b1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "cannot reach b1 (100%)\n");
    EXPECT_TRUE(r.out.empty());
}

}  // namespace cli_app_test
}  // namespace zarn::cli
