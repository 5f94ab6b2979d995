#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/fs.h"
#include "support/test_env.h"

namespace zarn::testing {
namespace {

// Runs the built zarn through the POSIX shell, keeping both output streams apart. Until the
// process layer can start children portably, these checks run on POSIX only; the same
// behaviour is covered in-process by the unit tests on every system.
class CliProcess : public HomeTest {
  protected:
    struct Ran {
        int code = -1;
        std::string out;
        std::string err;
    };

    void SetUp() override {
        HomeTest::SetUp();
        if (platform::is_windows()) GTEST_SKIP() << "starts the program through the POSIX shell";
    }

    Ran run(const std::string& args) {
        const std::string dir = platform::path_to_utf8(tmp());
        const auto quoted = [](const std::string& path) {
            return std::string(1, '\'') + path + '\'';
        };
        std::string cmd = quoted(platform::path_to_utf8(zarn_exe()));
        cmd += ' ';
        cmd += args;
        cmd += " >" + quoted(dir + "/out") + " 2>" + quoted(dir + "/err");
        cmd += " </dev/null; echo $? >" + quoted(dir + "/rc");
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        Ran r;
        r.code = std::atoi(read_file(tmp() / "rc").c_str());
        r.out = read_file(tmp() / "out");
        r.err = read_file(tmp() / "err");
        return r;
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

}  // namespace
}  // namespace zarn::testing
