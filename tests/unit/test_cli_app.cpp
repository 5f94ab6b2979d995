#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/app.h"
#include "common/fatal.h"

namespace zarn::cli {
namespace {

// Runners that answer `send` with a chosen code or a stop, and fail the test for anything else.
class SendOnly final : public Runners {
public:
    int code = 0;
    bool stop_instead = false;
    int calls = 0;

    int run(const Send&) override {
        ++calls;
        if (stop_instead) zarn::stop("cannot reach b1 (100%)");
        return code;
    }
#define ZARN_UNEXPECTED(T) \
    int run(const T&) override { ADD_FAILURE() << "unexpected runner " #T; return 99; }
    ZARN_UNEXPECTED(Setup) ZARN_UNEXPECTED(Poll) ZARN_UNEXPECTED(Ring) ZARN_UNEXPECTED(List)
    ZARN_UNEXPECTED(Whoami) ZARN_UNEXPECTED(Stop) ZARN_UNEXPECTED(CleanupSession)
    ZARN_UNEXPECTED(PlovSetup) ZARN_UNEXPECTED(Reboot) ZARN_UNEXPECTED(Signoff) ZARN_UNEXPECTED(Stash)
    ZARN_UNEXPECTED(Reply) ZARN_UNEXPECTED(SessionResume) ZARN_UNEXPECTED(PluginSessionStart)
    ZARN_UNEXPECTED(NewAlarm) ZARN_UNEXPECTED(HookSubagentStart) ZARN_UNEXPECTED(HookSubagentStop)
    ZARN_UNEXPECTED(ListWorking) ZARN_UNEXPECTED(PsycheWrapper) ZARN_UNEXPECTED(SpineWrapper)
    ZARN_UNEXPECTED(TouchWrapper) ZARN_UNEXPECTED(HookCheck) ZARN_UNEXPECTED(HookIdle)
    ZARN_UNEXPECTED(HookPrompt) ZARN_UNEXPECTED(Doctor) ZARN_UNEXPECTED(EchoCommune)
    ZARN_UNEXPECTED(live::Start) ZARN_UNEXPECTED(live::Stop) ZARN_UNEXPECTED(live::List)
    ZARN_UNEXPECTED(live::Commune) ZARN_UNEXPECTED(live::PulseWait) ZARN_UNEXPECTED(live::ListPsyches)
    ZARN_UNEXPECTED(live::ContextSave) ZARN_UNEXPECTED(live::PsycheDownload)
    ZARN_UNEXPECTED(live::ClearPsyche) ZARN_UNEXPECTED(live::Revive) ZARN_UNEXPECTED(live::BootSpine)
    ZARN_UNEXPECTED(live::Signoff) ZARN_UNEXPECTED(live::AmendSignoff) ZARN_UNEXPECTED(live::Fork)
    ZARN_UNEXPECTED(live::PickSpec)
#undef ZARN_UNEXPECTED
};

struct Ran {
    int code;
    std::string out;
    std::string err;
};

Ran run_words(SendOnly& runners, std::vector<std::string> words) {
    words.insert(words.begin(), "zarn");
    Ran r{0, {}, {}};
    r.code = run(words, runners, r.out, r.err);
    return r;
}

TEST(CliApp, HelpAndVersionGoToStandardOutputWithZero) {
    SendOnly runners;
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{}, {"help"}, {"-V"}, {"live"}, {"send", "--help"}}) {
        const Ran r = run_words(runners, words);
        EXPECT_EQ(r.code, 0);
        EXPECT_FALSE(r.out.empty());
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
    EXPECT_EQ(run_words(runners, {"--version"}).out, "zarn 1.10.10\n");
    EXPECT_EQ(runners.calls, 0);
}

TEST(CliApp, UsageErrorsExit64WithMessageAndUsageOnStandardError) {
    SendOnly runners;
    const std::vector<std::vector<std::string>> bad = {
        {"nosuch"}, {"setup"}, {"send", "b1", "--bogus"}, {"list", "--all", "--offline"},
        {"poll", "a1", "--timeout", "-5"}, {"live", "start"}, {"live", "nosuch"}, {"setup", "a1", "-V"}};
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
    EXPECT_EQ(runners.calls, 0);
}

TEST(CliApp, TheRunnersCodeIsTheExitCode) {
    SendOnly runners;
    runners.code = 3;
    const Ran r = run_words(runners, {"deliver", "b1"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(runners.calls, 1);
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(r.err.empty());
}

TEST(CliApp, AStopBecomesExitOneWithItsMessage) {
    SendOnly runners;
    runners.stop_instead = true;
    const Ran r = run_words(runners, {"send", "b1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "cannot reach b1 (100%)\n");
    EXPECT_TRUE(r.out.empty());
}

}  // namespace
}  // namespace zarn::cli
