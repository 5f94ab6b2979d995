/*
 * Runs the built zarn in a temporary home and checks which stream each outcome uses: help for a
 * bare call, the version line, help text with a multibyte sequence, and usage errors with exit
 * code 64 and an empty standard output.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/test_env.h"

namespace zarn::testing {
namespace cli_e2e_test {

// Runs the built zarn with the words of `args` (split at spaces), both output streams apart.
class CliProcess : public HomeTest {
  protected:
    // Splits at whitespace, so no word can hold a space, and an empty string runs zarn with no
    // arguments at all.
    Ran run(const std::string& args) {
        std::vector<std::string> words;
        std::istringstream in(args);
        for (std::string w; in >> w;) words.push_back(w);
        return run_zarn(words);
    }
};

TEST_F(CliProcess, BareProgramPrintsHelpOnStandardOutput) {
    const Ran r = run("");
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.starts_with("Carrier zarn messaging for Claude Code\n")) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST_F(CliProcess, VersionAndUtf8Help) {
    EXPECT_EQ(run("-V").out, "zarn 1.10.10\n");
    const Ran fork = run("live fork --help");
    EXPECT_EQ(fork.code, 0);
    // The help's multibyte sequence must reach standard output unchanged.
    EXPECT_NE(fork.out.find("Source agent ID \xE2\x80\x94 must"), std::string::npos) << fork.out;
}

TEST_F(CliProcess, UsageErrorKeepsStandardOutputEmpty) {
    for (const char* args : {"nosuch", "live timed-pulse a1 +1h body", "poll a1 --timeout 1e3",
                             "list --all --offline"}) {
        const Ran r = run(args);
        EXPECT_EQ(r.code, 64) << args;
        EXPECT_EQ(r.out, "") << args;
        EXPECT_TRUE(r.err.starts_with("error: ")) << args << ": " << r.err;
    }
}

}  // namespace cli_e2e_test
}  // namespace zarn::testing
