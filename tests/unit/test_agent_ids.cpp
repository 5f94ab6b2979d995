/*
 * Checks the per-project agent history kept as LIVE_AGENT_IDS.json: the exact text it is written
 * as, how read_from copes with older, partial and broken shapes, how bump records an id under a
 * lock file that sits beside the history, and the timestamp parser and formatter that its times go
 * through. Each HomeTest gets its own temporary folder, so every case starts with no history.
 * Reads fall back to an empty state instead of failing, so the tests compare whole AgentIdsState
 * values and capture stderr where a fallback must be reported.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/home/agent_ids.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "support/test_env.h"
#include "util/time.h"

namespace zarn {
namespace agent_ids_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class AgentIdsTest : public testing::HomeTest {
  protected:
    // The .claude folder does not exist until a write or bump makes it, which several tests rely
    // on.
    fs::path roster() const { return tmp() / "proj" / ".claude" / "LIVE_AGENT_IDS.json"; }
};

TEST_F(AgentIdsTest, WritesTheExactPrettyForm) {
    // The state says version 7, but the expected text below says version 2, so the written version
    // does not come from the state.
    AgentIdsState one{7, {{"alpha", "2026-05-10T14:32:00Z"}}, "alpha"};
    ASSERT_TRUE(agent_ids::write_to(roster(), one).ok());
    // Two-space indent, keys in the order version, ids, last_used, and no newline after the last
    // brace; any change of layout fails this byte comparison.
    EXPECT_EQ(read_file(roster()),
              "{\n  \"version\": 2,\n  \"ids\": [\n    {\n      \"id\": \"alpha\",\n"
              "      \"last_active\": \"2026-05-10T14:32:00Z\"\n    }\n  ],\n"
              "  \"last_used\": \"alpha\"\n}");

    EXPECT_EQ(agent_ids::to_json(AgentIdsState{}),
              "{\n  \"version\": 2,\n  \"ids\": [],\n  \"last_used\": \"\"\n}");

    // The quote inside the second id must come out escaped.
    AgentIdsState two{2, {{"a", "t1"}, {"b\"", "t2"}}, ""};
    EXPECT_EQ(agent_ids::to_json(two),
              "{\n  \"version\": 2,\n  \"ids\": [\n    {\n      \"id\": \"a\",\n"
              "      \"last_active\": \"t1\"\n    },\n    {\n      \"id\": \"b\\\"\",\n"
              "      \"last_active\": \"t2\"\n    }\n  ],\n  \"last_used\": \"\"\n}");
}

TEST_F(AgentIdsTest, RoundTripsThroughNestedFolders) {
    const fs::path nested = tmp() / "nested" / "sub" / "ids.json";
    AgentIdsState st{
        2, {{"alpha", "2020-01-01T00:00:00Z"}, {"bravo", "2020-02-02T00:00:00Z"}}, "bravo"};
    ASSERT_TRUE(agent_ids::write_to(nested, st).ok());
    EXPECT_EQ(agent_ids::read_from(nested), st);
    int entries = 0;
    // One entry left in the folder shows the write leaves nothing else beside the history.
    for (const auto& e : fs::directory_iterator(nested.parent_path())) entries += e.exists();
    EXPECT_EQ(entries, 1);
}

TEST_F(AgentIdsTest, WriteFailsWhenTheFolderCannotBeMade) {
    // A regular file where the parent folder should be makes folder creation fail; write_to
    // reports it in its result rather than throwing.
    write_file(tmp() / "blocker", "a file where a folder should be");
    EXPECT_FALSE(agent_ids::write_to(tmp() / "blocker" / "ids.json", AgentIdsState{}).ok());
}

TEST_F(AgentIdsTest, ReadTable) {
    // This marker stands in expected states for the time read_from must take from the file's
    // modification time.
    const std::string mtime_marker = "<mtime>";
    struct Case {
        std::string name;
        std::optional<std::string> contents;
        AgentIdsState expected;  // last_active <mtime> stands for the file's modification time
    };
    // A missing or non-UTF-8 file reads as empty version 2. A file that parses but has no usable
    // version reads as 1: negative and fractional numbers fall back, and 4294967298 (2^32 + 2)
    // keeps its low 32 bits, giving 2. A bare string id is kept even when empty, but an object
    // entry whose id is empty or not a string is dropped. A non-string last_used reads as empty,
    // and an ids value that is not a list empties ids but keeps last_used.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, {2, {}, ""}},
        {"version 2",
         R"({"version":2,"ids":[{"id":"alpha","last_active":"2026-05-10T14:32:00Z"}],"last_used":"alpha"})",
         {2, {{"alpha", "2026-05-10T14:32:00Z"}}, "alpha"}},
        {"version 1 empty", R"({"ids":[],"last_used":""})", {1, {}, ""}},
        {"version 1 bare strings",
         R"({"ids":["alpha","bravo",""],"last_used":"alpha"})",
         {1, {{"alpha", mtime_marker}, {"bravo", mtime_marker}, {"", mtime_marker}}, "alpha"}},
        {"entry without time",
         R"({"version":2,"ids":[{"id":"alpha"},{"id":"b","last_active":""}]})",
         {2, {{"alpha", mtime_marker}, {"b", mtime_marker}}, ""}},
        {"unusable entries skipped",
         R"({"version":3,"ids":[{"id":""},{"id":5},{},7,null,["x"],{"id":"ok","last_active":"t"}],"last_used":9})",
         {3, {{"ok", "t"}}, ""}},
        {"duplicates kept in order",
         R"({"ids":[{"id":"a","last_active":"1"},{"id":"a","last_active":"2"}]})",
         {1, {{"a", "1"}, {"a", "2"}}, ""}},
        {"negative version", R"({"version":-2,"ids":[]})", {1, {}, ""}},
        {"fractional version", R"({"version":2.5})", {1, {}, ""}},
        {"version low 32 bits", R"({"version":4294967298})", {2, {}, ""}},
        {"ids not a list", R"({"version":2,"ids":{"id":"a"},"last_used":"a"})", {2, {}, "a"}},
        {"top-level list", R"(["alpha"])", {1, {}, ""}},
        {"top-level string", R"("alpha")", {1, {}, ""}},
        {"not utf-8", "{\"ids\":[\"\xFF\"]}", {2, {}, ""}},
    };
    for (const auto& c : cases) {
        const fs::path file = tmp() / (c.name + ".json");
        if (c.contents) write_file(file, *c.contents);
        AgentIdsState expected = c.expected;
        if (c.contents) {
            // The mtime is moved to the system clock and floored to whole seconds before
            // formatting, matching the precision of the stamp read_from produces.
            const auto sys = std::chrono::file_clock::to_sys(fs::last_write_time(file));
            const std::string mtime = format_iso_utc(
                std::chrono::floor<std::chrono::seconds>(sys.time_since_epoch()).count());
            for (auto& e : expected.ids) {
                if (e.last_active == mtime_marker) e.last_active = mtime;
            }
        }
        EXPECT_EQ(agent_ids::read_from(file), expected) << c.name;
    }
}

TEST_F(AgentIdsTest, MalformedFileIsReportedAndReadsEmpty) {
    const fs::path file = tmp() / "bad.json";
    write_file(file, "{not valid json");
    ::testing::internal::CaptureStderr();
    const auto st = agent_ids::read_from(file);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // A file that does not parse reads as the same empty version 2 state as a missing file.
    EXPECT_EQ(st, (AgentIdsState{2, {}, ""}));
    EXPECT_EQ(err, "[agent_ids] malformed JSON at " + platform::path_to_utf8(file) +
                       ": key must be a string \xE2\x80\x94 treating as empty\n");
}

TEST_F(AgentIdsTest, BumpKindsAndLastUsed) {
    struct Case {
        BumpKind second;
        bool sets_last_used;
    };
    // Only Start and Revive move last_used; the other kinds record the id and its time but leave
    // last_used on the earlier starter.
    const std::vector<Case> cases = {{BumpKind::Start, true},
                                     {BumpKind::Revive, true},
                                     {BumpKind::ReAttach, false},
                                     {BumpKind::Commune, false},
                                     {BumpKind::EchoCommune, false}};
    for (const auto& c : cases) {
        // Each case starts with no project folder, so bump must create both the folder and the
        // history.
        fs::remove_all(tmp() / "proj");
        agent_ids::bump(roster(), "starter", BumpKind::Start);
        agent_ids::bump(roster(), "other", c.second);
        const auto st = agent_ids::read_from(roster());
        ASSERT_EQ(st.ids.size(), 2u);
        // A new id is appended after the ids already there.
        EXPECT_EQ(st.ids[0].id, "starter");
        EXPECT_EQ(st.ids[1].id, "other");
        EXPECT_FALSE(st.ids[1].last_active.empty());
        EXPECT_EQ(st.last_used, c.sets_last_used ? "other" : "starter")
            << static_cast<int>(c.second);
    }
}

TEST_F(AgentIdsTest, BumpTouchesOnlyTheFirstMatchingEntry) {
    write_file(roster(),
               R"({"version":1,"ids":[{"id":"alpha","last_active":"2020-01-01T00:00:00Z"},)"
               R"({"id":"bravo","last_active":"2020-02-02T00:00:00Z"},)"
               R"({"id":"alpha","last_active":"2020-03-03T00:00:00Z"}],"last_used":"bravo"})");
    // Taken before the bump, so the refreshed time must be at least this, whatever second the bump
    // lands in.
    const std::int64_t before = now_unix();
    agent_ids::bump(roster(), "alpha", BumpKind::Commune);
    const auto st = agent_ids::read_from(roster());
    // A bump rewrites in version 2 form even a history read as version 1.
    EXPECT_EQ(st.version, 2u);
    ASSERT_EQ(st.ids.size(), 3u);
    EXPECT_GE(iso_to_epoch(st.ids[0].last_active), before);
    // Only the first alpha is refreshed; the later duplicate keeps its old time.
    EXPECT_EQ(st.ids[1], (AgentEntry{"bravo", "2020-02-02T00:00:00Z"}));
    EXPECT_EQ(st.ids[2], (AgentEntry{"alpha", "2020-03-03T00:00:00Z"}));
    EXPECT_EQ(st.last_used, "bravo");
}

// A history that does not parse may be a file of the user's under that name, or one being
// mended by hand: it is reported and stays, byte for byte, and nothing is recorded.
TEST_F(AgentIdsTest, BumpLeavesAMalformedFileAsItIs) {
    // One text does not parse at all, the other fails on a byte that is not UTF-8; both must stay
    // unchanged.
    for (const std::string bad : {"[oops", "{\"ids\":[\"\xFF\"]}"}) {
        write_file(roster(), bad);
        ::testing::internal::CaptureStderr();
        agent_ids::bump(roster(), "alpha", BumpKind::Revive);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_file(roster()), bad);
        EXPECT_TRUE(err.starts_with("[agent_ids] malformed JSON at " +
                                    platform::path_to_utf8(roster()) + ": "))
            << err;
        EXPECT_TRUE(err.ends_with(" \xE2\x80\x94 left as it is, alpha not recorded\n")) << err;
        // Nothing beside it but the lock file every bump shares.
        int entries = 0;
        for (const auto& e : fs::directory_iterator(roster().parent_path()))
            entries += e.path() != agent_ids::lock_path_of(roster());
        EXPECT_EQ(entries, 1);
    }
}

// Sessions of one project bumping at the same moment: each reads, changes and writes back the
// history, and without the lock between them a bump would write over ids another had just added.
TEST_F(AgentIdsTest, BumpsAtTheSameMomentKeepEveryId) {
    constexpr int WRITERS = 8;
    constexpr int EACH = 12;
    // The gate holds every thread until all eight have arrived, so the bumps overlap instead of
    // running one after another.
    testing::StartGate all_ready(WRITERS);
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
        writers.emplace_back([&, w] {
            all_ready.arrive_and_wait();
            for (int k = 0; k < EACH; ++k) {
                agent_ids::bump(roster(), "w" + std::to_string(w) + "-" + std::to_string(k),
                                BumpKind::Start);
            }
        });
    }
    for (auto& t : writers) t.join();
    std::set<std::string> kept;
    for (const auto& e : agent_ids::read_from(roster()).ids) kept.insert(e.id);
    // 8 writers times 12 ids gives 96 distinct ids if none was overwritten; the length check below
    // shows none was written twice.
    EXPECT_EQ(kept.size(), static_cast<std::size_t>(WRITERS * EACH));
    EXPECT_EQ(agent_ids::read_from(roster()).ids.size(), kept.size());
}

// The lock file lives in the project folder too, so a link planted in its place is refused like
// one at the history: nothing is created where it points and the history is not touched.
TEST_F(AgentIdsTest, ALinkAtTheLockFileKeepsTheHistoryAsItIs) {
    // Creating a symbolic link under Windows needs privileges the test may lack.
    if (platform::is_windows()) GTEST_SKIP() << "links need privileges under Windows";
    write_file(roster(), "{\"version\":2,\"ids\":[],\"last_used\":\"\"}");
    const std::string before = read_file(roster());
    const fs::path elsewhere = tmp() / "elsewhere.txt";
    // The link's target does not exist yet, so a bump that followed the link would create
    // elsewhere.txt.
    fs::create_symlink(elsewhere, agent_ids::lock_path_of(roster()));
    ::testing::internal::CaptureStderr();
    agent_ids::bump(roster(), "alpha", BumpKind::Start);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[agent_ids] " + platform::path_to_utf8(agent_ids::lock_path_of(roster())) +
                       " neither read nor written: it is a symbolic link\n");
    EXPECT_EQ(read_file(roster()), before);
    EXPECT_FALSE(fs::exists(elsewhere));
}

TEST(IsoToEpoch, ParsesRfc3339AndRejectsTheRest) {
    struct Case {
        std::string text;
        std::int64_t epoch;
    };
    // Accepted: lowercase t and z, a space for T, fractional seconds (dropped, so .999 still gives
    // ...520) and offsets, which are subtracted, so 16:32+02:00 and 06:32-08:00 both give 14:32Z.
    // A leap second 60 reads as the second before it. Every rejected text yields 0, the same value
    // the epoch itself gives.
    const std::vector<Case> cases = {
        {"1970-01-01T00:00:00Z", 0},
        {"2026-05-10T14:32:00Z", 1778423520},
        {"2026-05-10t14:32:00z", 1778423520},
        {"2026-05-10 14:32:00Z", 1778423520},
        {"2026-05-10T14:32:00.999Z", 1778423520},
        {"2026-05-10T16:32:00+02:00", 1778423520},
        {"2026-05-10T06:32:00-08:00", 1778423520},
        {"2000-02-29T00:00:00Z", 951782400},
        {"1969-12-31T23:59:59Z", -1},
        {"2016-12-31T23:59:60Z", 1483228799},
        {"", 0},
        {"not-a-timestamp", 0},
        {"2026-05-10", 0},
        {"2026-05-10T14:32Z", 0},
        {"2026-05-10T14:32:00", 0},
        {"2026-05-10T14:32:00+0200", 0},
        {"2026-05-10T14:32:00.Z", 0},
        {"2026-05-10T14:32:00Z ", 0},
        {"2026-02-30T00:00:00Z", 0},
        {"2026-13-01T00:00:00Z", 0},
        {"2026-05-10T24:00:00Z", 0},
        {"2026-05-10T14:60:00Z", 0},
        {"2026-05-10T14:32:00+24:00", 0},
        {"2026-5-10T14:32:00Z", 0},
        {"+026-05-10T14:32:00Z", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(iso_to_epoch(c.text), c.epoch) << c.text;
}

TEST(IsoToEpoch, AgreesWithTheFormatter) {
    const std::string now = current_iso_utc();
    // Twenty characters is the YYYY-MM-DDTHH:MM:SSZ form, with no fractional part.
    ASSERT_EQ(now.size(), 20u);
    EXPECT_EQ(now.back(), 'Z');
    // One second of slack covers the clock ticking between the two calls.
    EXPECT_LE(std::llabs(iso_to_epoch(now) - now_unix()), 1);
    // The round trips include a leap day and a time one day before the epoch, so negative values
    // must survive as well.
    for (std::int64_t t : {0LL, 951782400LL, 1778423520LL, 253402300799LL, -86400LL}) {
        EXPECT_EQ(iso_to_epoch(format_iso_utc(t)), t) << t;
    }
    EXPECT_EQ(format_iso_utc(1778423520), "2026-05-10T14:32:00Z");
}

}  // namespace agent_ids_test
}  // namespace zarn
