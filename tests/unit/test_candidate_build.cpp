#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include "common/home/candidate_build.h"
#include "common/home/refused_builds.h"
#include "platform/env.h"
#include "platform/file_birth.h"
#include "platform/fs.h"
#include "support/e2e.h"
#include "support/test_env.h"

namespace zarn {
namespace candidate_build_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

class CandidateBuild : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        fs::create_directories(home());
        fs::create_directories(tmp() / "plugin" / "999.0.0");
    }
    fs::path exe() const { return tmp() / "plugin" / "999.0.0" / "zarn"; }
    fs::path runs_log() const { return tmp() / "runs.log"; }
    // A stand-in build answering as `answers`, that notes each run and may first wait.
    void make_build(const std::string& answers, int sleep_ms = 0) {
        testing::make_stand_in_build(exe(), answers);
        std::ofstream out(exe(), std::ios::binary | std::ios::app);
        out << "@log=" << platform::path_to_utf8(runs_log()) << "\n";
        if (sleep_ms > 0) out << "@sleep-ms=" << sleep_ms << "\n";
    }
    std::size_t runs() const {
        if (!fs::exists(runs_log())) return 0;
        const std::string text = read_file(runs_log());
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
};

// Refused by its answer or by its silence, a build is run once; every later look, from this
// process or any other (the memory is only on disk), is refused with the same reason.
TEST_F(CandidateBuild, ARefusedBuildIsRunOnce) {
    // Long enough for any start under an emulator, short enough for a test.
    platform::env_set(CANDIDATE_LIMIT_TEST_ENV, "3000");
    struct Case {
        std::string name;
        std::string answers;
        int sleep_ms;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"another version", "998.0.0", 0, "does not report itself as this version"},
        {"never answers", "999.0.0", 60000, "did not answer --version in time"},
    };
    for (const auto& c : cases) {
        fs::remove(runs_log());
        make_build(c.answers, c.sleep_ms);
        for (int look = 0; look < 3; ++look) {
            const Status s = check_candidate_build(exe(), "999.0.0");
            ASSERT_FALSE(s) << c.name;
            EXPECT_EQ(s.error().kind, ErrorKind::Refused) << c.name;
            EXPECT_EQ(s.error().message, c.why) << c.name << " look " << look;
        }
        EXPECT_EQ(runs(), 1u) << c.name;
    }
}

// A changed file is a new build: its size or only its change time moved on, it is run again.
TEST_F(CandidateBuild, AChangedBuildIsLookedAtAgain) {
    make_build("998.0.0");
    ASSERT_FALSE(check_candidate_build(exe(), "999.0.0"));
    ASSERT_EQ(runs(), 1u);

    {  // one byte more
        std::ofstream out(exe(), std::ios::binary | std::ios::app);
        out << "\n";
    }
    ASSERT_FALSE(check_candidate_build(exe(), "999.0.0"));
    EXPECT_EQ(runs(), 2u);
    ASSERT_FALSE(check_candidate_build(exe(), "999.0.0"));
    EXPECT_EQ(runs(), 2u);

    // The same size, written again: only its change time tells. The clock behind it may be
    // coarse, so write until the stamp shows the change.
    const auto before = platform::file_stamp(exe());
    ASSERT_TRUE(before);
    const std::string bytes = read_file(exe());
    ASSERT_TRUE(testing::eventually([&] {
        {
            std::ofstream out(exe(), std::ios::binary | std::ios::trunc);
            out << bytes;
        }
        const auto now = platform::file_stamp(exe());
        return now && !(*now == *before);
    }));
    ASSERT_EQ(platform::file_stamp(exe())->size, before->size);
    ASSERT_FALSE(check_candidate_build(exe(), "999.0.0"));
    EXPECT_EQ(runs(), 3u);

    // Put right under the same name, it is taken.
    make_build("999.0.0");
    EXPECT_TRUE(check_candidate_build(exe(), "999.0.0"));
}

// A build that answers is run at every look (an acceptance saves nothing), and a one-off copy
// leaves nothing in the memory.
TEST_F(CandidateBuild, OnlyRefusalsOfKeptBuildsSaveARun) {
    make_build("999.0.0");
    EXPECT_TRUE(check_candidate_build(exe(), "999.0.0"));
    EXPECT_TRUE(check_candidate_build(exe(), "999.0.0"));
    EXPECT_EQ(runs(), 2u);

    fs::remove(*refused_builds_path());
    make_build("998.0.0");
    EXPECT_FALSE(check_candidate_build(exe(), "999.0.0", CandidateMemory::NotKept));
    EXPECT_FALSE(check_candidate_build(exe(), "999.0.0", CandidateMemory::NotKept));
    EXPECT_EQ(runs(), 4u);
    EXPECT_FALSE(fs::exists(*refused_builds_path()));
}

// A memory that cannot be read is nothing remembered: the build is run, and the memory is good
// again after.
TEST_F(CandidateBuild, ACorruptMemoryIsIgnored) {
    make_build("998.0.0");
    write_file(*refused_builds_path(), "{\"builds\":[{\"path\":");
    const Status s = check_candidate_build(exe(), "999.0.0");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "does not report itself as this version");
    EXPECT_EQ(runs(), 1u);
    EXPECT_FALSE(check_candidate_build(exe(), "999.0.0"));
    EXPECT_EQ(runs(), 1u);
}

}  // namespace candidate_build_test
}  // namespace zarn
