/*
 * Tests start_record, which builds the listener's perch record from the poll options, a session
 * id, a pid, an optional parent pid, an optional earlier record and a list of project names. The
 * StartRecord fixture moves into a fresh proj folder under the test home so the record's cwd can
 * be compared, and moves back in TearDown.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "support/test_env.h"
#include "zarn/poll_start.h"

namespace zarn {
namespace poll_start_test {

// Builds PollOptions with only the id and the two mode flags set; every other field keeps its
// default.
PollOptions opts(const std::string& id, bool live, bool psyche) {
    PollOptions o;
    o.id = id;
    o.live = live;
    o.psyche = psyche;
    return o;
}

const std::string SID = "0b5f3c2e-8a1d-4f6b-9c0e-123456789abc";

// The record takes the folder the listener starts in.
class StartRecord : public testing::HomeTest {
  protected:
    // The current directory is shared by the whole process, so the previous one is saved before
    // the change and restored in TearDown.
    void SetUp() override {
        HomeTest::SetUp();
        before_ = std::filesystem::current_path();
        std::filesystem::create_directories(tmp() / "proj");
        std::filesystem::current_path(tmp() / "proj");
    }
    void TearDown() override { std::filesystem::current_path(before_); }
    // The expected cwd in forward-slash form, which is how the record stores it.
    std::string folder() const { return to_forward_slash(std::filesystem::current_path()); }

  private:
    std::filesystem::path before_;
};

TEST_F(StartRecord, FreshRecordFromTheFlags) {
    struct Case {
        bool live, psyche;
        PerchState state;
    };
    // live alone gives Live, and psyche gives Psyche whether or not live is also set; neither flag
    // gives Listener.
    for (const auto& c : std::vector<Case>{{false, false, PerchState::Listener},
                                           {true, false, PerchState::Live},
                                           {false, true, PerchState::Psyche},
                                           {true, true, PerchState::Psyche}}) {
        const std::string text =
            start_record(opts("alpha", c.live, c.psyche), SID, 4242, 77, std::nullopt, {})
                .to_json();
        auto rec = InfoJson::from_json(text);
        ASSERT_TRUE(rec.ok()) << text;
        EXPECT_EQ(rec->zarn_id, "alpha");
        EXPECT_EQ(rec->mode, "listen");
        EXPECT_EQ(rec->pid, PidValue::numeric(4242));
        EXPECT_EQ(rec->session_id, SID);
        EXPECT_EQ(rec->state, c.state);
        EXPECT_EQ(rec->parent_pid, 77u);
        EXPECT_EQ(rec->cwd, folder());
        EXPECT_TRUE(rec->project_history.empty());
        // Parsing and serialising again must reproduce the text exactly, so to_json output is
        // stable.
        EXPECT_EQ(text, rec->to_json());
    }
}

// From the earlier record, parent_id, agent_id, project history and unknown keys survive. pid,
// mode, cwd and parent_pid take this run's values, even when the new parent_pid is absent.
TEST_F(StartRecord, KeepsWhatThisRunDoesNotSet) {
    const std::string earlier =
        R"({"zarn_id":"alpha","started":"2026-01-01 00:00:00 PST","mode":"old","pid":"BUSY",)"
        R"("session_id":"1-2","state":"live","parent_pid":5,"parent_id":"boss","agent_id":"ag",)"
        R"("cwd":"/old","project_history":["repo-a","repo-b"],"future_key":{"x":[1,"<&>"]},"n":7})";
    auto old = InfoJson::from_json(earlier);
    ASSERT_TRUE(old.ok()) << old.error().message;
    const std::string text = start_record(opts("alpha", true, false), SID, 4242, std::nullopt, *old,
                                          {"repo-b", "repo-c", "repo-c"})
                                 .to_json();
    auto rec = InfoJson::from_json(text);
    ASSERT_TRUE(rec.ok()) << text;
    EXPECT_EQ(rec->pid, PidValue::numeric(4242));
    EXPECT_EQ(rec->mode, "listen");
    EXPECT_EQ(rec->parent_pid, std::nullopt);
    EXPECT_EQ(rec->parent_id, "boss");
    EXPECT_EQ(rec->agent_id, "ag");
    EXPECT_EQ(rec->cwd, folder());
    // The history appends new names in order and drops repeats: repo-a and repo-b, plus repo-b,
    // repo-c and repo-c, give three entries.
    EXPECT_EQ(rec->project_history, (std::vector<std::string>{"repo-a", "repo-b", "repo-c"}));
    // Unknown keys survive, after the known ones, value for value.
    InfoJson bare = *rec;
    bare.unknown_members.clear();
    const std::string known = bare.to_json();
    // Clearing unknown_members gives the known-only JSON. With its closing brace removed and the
    // two unknown members appended, it must equal the full text, which fixes both their position
    // and their values.
    EXPECT_EQ(text, known.substr(0, known.size() - 1) + R"(,"future_key":{"x":[1,"<&>"]},"n":7})");
}

}  // namespace poll_start_test
}  // namespace zarn
