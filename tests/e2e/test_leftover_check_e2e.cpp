#include <gtest/gtest.h>

#include <sstream>

#include "platform/process.h"
#include "support/e2e.h"
#include "support/leftovers.h"
#include "support/test_env.h"

// The shared fixture's check at the end of every test: a test that leaves a process running in
// its folders fails, naming it, and the process is ended; a test that stops what it started
// passes. Each sample test runs alone in a program of its own, so its verdict can be read.
namespace zarn {
namespace leftover_check_e2e_test {

using testing::fake_exe;
using testing::run_program;

class LeftoverCheckE2E : public testing::HomeTest {};

// The processes a sample said it started, each with its start-time reading.
std::vector<std::pair<std::uint32_t, std::uint64_t>> started_in(const std::string& out) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word;
        std::uint32_t pid = 0;
        std::uint64_t started = 0;
        if (words >> word && word == "started" && words >> pid >> started)
            found.emplace_back(pid, started);
    }
    return found;
}

TEST_F(LeftoverCheckE2E, FailsATestThatLeavesAProcessNamingItAndPassesOneThatStopsWhatItStarted) {
    struct Case {
        std::string test;
        bool passes;
        std::string named;  // what the failure shows of the process's command line
    };
    const Case cases[] = {
        {"LeavesASleepingChild", false, "sleep 600000"},
        {"LeavesAChildNamingTheProjectOnlyInItsArguments", false, "sleep 600000 args "},
        {"StopsTheListenerItStarted", true, ""},
        {"ReturnsWhileItsChildIsEnding", true, ""},
    };
    const std::string left = "was still running at the end of the test; it was ended";
    for (const auto& c : cases) {
        const auto r =
            run_program(fake_exe("leftover_samples"), {"--gtest_filter=LeftoverSample." + c.test});
        const std::string verdict =
            std::string(c.passes ? "[       OK ] " : "[  FAILED  ] ") + "LeftoverSample." + c.test;
        EXPECT_NE(r.out.find(verdict), std::string::npos) << c.test << "\n" << r.out;
        EXPECT_EQ(r.code, c.passes ? 0 : 1) << c.test << "\n" << r.out << r.err;
        if (c.passes) {
            EXPECT_EQ(r.out.find(left), std::string::npos) << c.test << "\n" << r.out;
        } else {
            // One failure, naming the process by its program and arguments.
            const std::size_t at = r.out.find(left);
            ASSERT_NE(at, std::string::npos) << c.test << "\n" << r.out;
            EXPECT_EQ(r.out.find(left, at + 1), std::string::npos) << c.test << "\n" << r.out;
            const std::size_t line_at = r.out.rfind('\n', at) + 1;
            // Windows shows each argument quoted.
            std::string line = r.out.substr(line_at, at - line_at);
            std::erase(line, '"');
            EXPECT_NE(line.find("zarn_test_child"), std::string::npos) << line;
            EXPECT_NE(line.find(c.named), std::string::npos) << line;
        }
        // Whatever the sample started is gone once it has returned, by itself or ended.
        const auto started = started_in(r.out);
        EXPECT_EQ(started.size(), 1u) << c.test << "\n" << r.out;
        for (const auto& [pid, when] : started) {
            // Windows keeps an ended process's start time while a handle to it is open.
            EXPECT_FALSE(testing::still_runs({pid, when, ""}))
                << c.test << ": process " << pid << " still runs";
        }
    }
}

// Wine's console hosts are ended without failing a test, and only they: a program of the test
// whose name merely contains the host's is still a leftover.
TEST(LeftoverCheck, OnlyWinesConsoleHostsAreLeftOutOfTheVerdict) {
    const struct {
        const char* command_line;
        bool host;
    } cases[] = {
        {R"("C:\windows\system32\conhost.exe" --server 0x2c --headless)", true},
        {R"(C:\windows\system32\CONHOST.EXE --headless)", true},
        {"conhost.exe", true},
        {R"("C:\tmp\home\zarn.exe" _psyche-wrapper -- t 7 0)", false},
        {R"("C:\tmp\conhost.exe.dir\zarn.exe" poll -- t listen)", false},
        {"/tmp/x/zarn_test_child sleep 600000", false},
        {"myconhost.exe --headless", false},
        {"", false},
    };
    for (const auto& c : cases) {
        testing::FoundProcess p;
        p.command_line = c.command_line;
        EXPECT_EQ(testing::is_console_host(p), c.host) << c.command_line;
    }
}

}  // namespace leftover_check_e2e_test
}  // namespace zarn
