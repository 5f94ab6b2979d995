#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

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

const std::string SILENT = "did not answer --version in time";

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

// Refused by its answer, a build is run once; every later look, from this process or any other
// (the memory is only on disk), is refused with the same reason.
TEST_F(CandidateBuild, ABuildRefusedForItsAnswerIsRunOnce) {
    make_build("998.0.0");
    for (int look = 0; look < 3; ++look) {
        const Status s = check_candidate_build(exe(), "999.0.0");
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind, ErrorKind::Refused);
        EXPECT_EQ(s.error().message, "does not report itself as this version") << look;
    }
    EXPECT_EQ(runs(), 1u);
}

// One slow look (a loaded machine, a cold disk, an emulator's first start) refuses that look
// only: the next look runs the build again, and a build that answers then is taken.
TEST_F(CandidateBuild, ASlowLookDoesNotShutOutTheBuild) {
    // Long enough for any start under an emulator, short enough for a test.
    platform::env_set(CANDIDATE_LIMIT_TEST_ENV, "3000");
    const fs::path slow = tmp() / "slow";
    write_file(slow, "");
    make_build("999.0.0", 60000);
    {
        std::ofstream out(exe(), std::ios::binary | std::ios::app);
        out << "@sleep-while=" << platform::path_to_utf8(slow) << "\n";
    }
    const Status first = check_candidate_build(exe(), "999.0.0");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, SILENT);
    fs::remove(slow);
    // This look must be answered in time: a limit no loaded machine comes near.
    platform::env_set(CANDIDATE_LIMIT_TEST_ENV, "60000");
    EXPECT_TRUE(check_candidate_build(exe(), "999.0.0"));
    EXPECT_EQ(runs(), 2u);
}

// A build that never answers is run at every look until a look at least a minute after its
// first time-out times out again; from then on it is refused without a run.
TEST_F(CandidateBuild, ABuildThatNeverAnswersIsRefusedOnlyOnceConfirmed) {
    // Long enough for the build to start and note its run under an emulator.
    platform::env_set(CANDIDATE_LIMIT_TEST_ENV, "3000");
    make_build("999.0.0", 60000);
    const auto t0 = std::chrono::system_clock::now();
    struct Look {
        std::chrono::seconds at;
        std::size_t runs_after;
    };
    const std::vector<Look> looks = {
        {0s, 1},    // the first time-out is only noted
        {30s, 2},   // less than a minute later: run again
        {60s, 3},   // a minute after the first: run, and now refused for good
        {61s, 3},   // remembered: no run
        {600s, 3},  // still remembered
    };
    for (const auto& l : looks) {
        const Status s = check_candidate_build(exe(), "999.0.0", CandidateMemory::Kept, t0 + l.at);
        ASSERT_FALSE(s) << l.at.count();
        EXPECT_EQ(s.error().kind, ErrorKind::Refused) << l.at.count();
        EXPECT_EQ(s.error().message, SILENT) << l.at.count();
        EXPECT_EQ(runs(), l.runs_after) << l.at.count();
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
