#include <gtest/gtest.h>

#include "common/home/zarnery.h"
#include "common/live/psyche_context.h"
#include "common/live/wrapper_pid_file.h"
#include "platform/fs.h"
#include "support/e2e.h"
#include "support/test_env.h"

// `live fork` through the built tool: what it copies, what it refuses before copying, and that
// the new agent is then started with the fork's period.
namespace zarn {
namespace live_fork_e2e_test {

using testing::read_file;
using testing::run_zarn;
using testing::write_file;

class LiveForkE2E : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        project_ = tmp() / "proj";
        fs::create_directories(project_ / ".claude");
    }
    testing::Ran fork(const std::vector<std::string>& extra) {
        std::vector<std::string> args{"live", "fork"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_zarn(args, std::nullopt, project_);
    }
    std::vector<std::string> psyche_listing() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(psyche_dir())) {
            names.push_back(platform::path_to_utf8(e.path().filename()));
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path project_;
};

TEST_F(LiveForkE2E, CopiesTheMemoryAndStartsTheNewAgentWithTheForksPeriod) {
    write_file(ctx_md_path("src6"), "ctx body\n");
    write_file(psyche_dir() / "src6-memformat.xml", "<memformat>x</memformat>");
    const auto r = fork({"src6", "new6", "--period", "7"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(ctx_md_path("new6")), "ctx body\n");
    EXPECT_EQ(read_file(psyche_dir() / "new6-memformat.xml"), "<memformat>x</memformat>");
    EXPECT_NE(r.out.find("FORKED: src6 -> new6"), std::string::npos) << r.out;
    // The start's own line: the new id with the fork's period, and its wrapper recorded.
    EXPECT_NE(r.out.find("STARTED: new6 pid="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("period=7s"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(psyche_wrapper_pid_file("new6")));
    EXPECT_TRUE(fs::exists(perch_dir("new6-psyche") / "info.json"));
    // The started agent is the test's to stop, by the tool's own stop: its wrapper would run on
    // after the test, and after its grace start a last session of the client in the test's home.
    const auto stop = run_zarn({"live", "stop", "new6"}, std::nullopt, project_);
    EXPECT_EQ(stop.code, 0) << stop.out << stop.err;
    EXPECT_EQ(stop.out.rfind("STOPPED: new6 pid=", 0), 0u) << stop.out;
}

// A refused fork also leaves no lock file behind: its new name never became an agent, and a
// lock file is kept for good once made.
TEST_F(LiveForkE2E, RefusalsCopyNothingAndStartNothing) {
    write_file(ctx_md_path("src6"), "ctx body\n");
    write_file(info_file("new9"), "{}");  // a perch of that name exists
    const auto before = psyche_listing();
    struct Case {
        std::vector<std::string> args;
        std::string token;
    };
    const Case cases[] = {
        {{"src6", "src6"}, "INVALID_FORK:"},
        {{"ghost", "new7"}, "NO_CONTEXT:"},
        {{"src6", "new8", "--period", "0"}, "INVALID_PERIOD:"},
        {{"src6", "new9"}, "COLLISION:"},
    };
    for (const auto& c : cases) {
        const auto r = fork(c.args);
        EXPECT_EQ(r.code, 1) << c.token;
        EXPECT_EQ(r.err.rfind(c.token, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "") << c.token;
        EXPECT_EQ(psyche_listing(), before) << c.token;
        for (const auto& e : fs::directory_iterator(zarnery_dir())) {
            const std::string name = platform::path_to_utf8(e.path().filename());
            EXPECT_EQ(name.find(".lock"), std::string::npos) << c.token << ": " << name;
        }
    }
    EXPECT_FALSE(fs::exists(psyche_wrapper_pid_file("new7")));
    EXPECT_FALSE(fs::exists(psyche_wrapper_pid_file("new8")));
}

}  // namespace live_fork_e2e_test
}  // namespace zarn
