/*
 * Tests how Self signs off. compose_init_signoff_payload builds a raw, unescaped init_signoff
 * EVENT envelope, with a FINAL COMMUNE section only when one is given. sign_off and signoff_result
 * store that envelope in the "t-psyche" spool when the psyche perch is ready. On success they
 * write the last-commune epoch file, which acts as a cursor. They always remove the ready marker
 * of perch "t" and keep its info record. The fixture starts every test with perch "t" marked
 * ready. Helpers write its record and read back the psyche spool and the cursor.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/live/self_signoff.h"
#include "common/messaging/spool.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/process_reaper.h"
#include "support/test_env.h"
#include "support/wine_start.h"

namespace zarn {
namespace self_signoff_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

TEST(InitSignoffEnvelope, RawFormWithAndWithoutFinalCommune) {
    const std::string open = R"(<EVENT type="init_signoff" timestamp=")";
    // Counts the fixed prefix `<EVENT type="init_signoff" timestamp="`, so an edit to the literal
    // that the later prefix checks depend on fails here first.
    ASSERT_EQ(open.size(), 38u);
    struct Case {
        std::string ts;
        std::optional<std::string> final_commune;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"2026-05-13T22:00:00-07:00", std::nullopt,
         R"(<EVENT type="init_signoff" timestamp="2026-05-13T22:00:00-07:00">Signoff initiated by Self</EVENT>)"},
        {"2026-05-13 22:00:00 PDT", std::string("shutting down for the night"),
         open + "2026-05-13 22:00:00 PDT\">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>"
                "shutting down for the night</EVENT>"},
        // Present but empty still carries the section; only an absent one leaves it out.
        {"t", std::string(),
         open + "t\">Signoff initiated by Self<br><br>FINAL COMMUNE:<br></EVENT>"},
        // Nothing is escaped, ever: receivers read this raw form.
        {"a\"b<c", std::string("say \"hi\" <now> & \nthen\r\nstop"),
         open + "a\"b<c\">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>say \"hi\" <now> & "
                "\nthen\r\nstop</EVENT>"},
    };
    for (const auto& c : cases) {
        const std::string env = compose_init_signoff_payload(c.ts, c.final_commune);
        EXPECT_EQ(env, c.expected);
        EXPECT_EQ(env.rfind(open, 0), 0u);
        // "</EVENT>" is 8 characters, so this compares the exact tail of the envelope.
        EXPECT_EQ(env.substr(env.size() - 8), "</EVENT>");
        EXPECT_EQ(env.find("INIT_SIGNOFF ("), std::string::npos);
        EXPECT_EQ(env.find("FINAL COMMUNE:") != std::string::npos, c.final_commune.has_value());
        std::string lower = env;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        EXPECT_NE(lower.find("<event type=\"init_signoff\""), std::string::npos);
    }
}

class Signoff : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        fs::create_directories(perch_dir("t"));
        write_file(ready_file("t"), "");
    }

    // Rewrites the record of "t" as a live perch whose pid is the given numeric or text value.
    void self_record(PidValue pid) {
        auto info = InfoJson::create("t", "listen", 1, "12-34", PerchState::Live, std::nullopt,
                                     std::nullopt);
        info.pid = pid;
        write_file(info_file("t"), info.to_json());
    }
    void reachable_psyche() {
        fs::create_directories(perch_dir("t-psyche"));
        write_file(ready_file("t-psyche"), "");
    }
    // Returns nothing when there is no spool.db file, without calling peek_all.
    std::vector<SpooledMessage> psyche_rows() {
        if (!fs::exists(perch_dir("t-psyche") / "spool.db")) return {};
        auto rows = peek_all("t-psyche", zarnery_dir());
        return rows ? *rows : std::vector<SpooledMessage>{};
    }
    // The epoch file's presence alone counts as the cursor having moved.
    bool cursor() { return fs::exists(last_commune_epoch_path("t")); }
};

TEST_F(Signoff, ReachablePsycheGetsTheRawEnvelopeAndTheCursorMoves) {
    self_record(PidValue::text("BUSY"));
    reachable_psyche();
    const auto report = sign_off("t", std::string("bye <3 \"all\""));
    EXPECT_TRUE(report.envelope_stored);
    const auto rows = psyche_rows();
    ASSERT_EQ(rows.size(), 1u);
    // The envelope is stored with an empty sender.
    EXPECT_EQ(rows[0].from_id, "");
    EXPECT_EQ(rows[0].body.rfind(R"(<EVENT type="init_signoff" timestamp=")", 0), 0u);
    EXPECT_NE(rows[0].body.find("FINAL COMMUNE:<br>bye <3 \"all\"</EVENT>"), std::string::npos);
    ASSERT_TRUE(cursor());
    // The cursor holds a positive epoch number, so it can be parsed as an integer.
    EXPECT_GT(std::stoll(read_file(last_commune_epoch_path("t"))), 0);
    EXPECT_FALSE(fs::exists(ready_file("t")));
    EXPECT_TRUE(fs::exists(info_file("t")));
    // Running the offline step again on a perch that is already offline still succeeds.
    EXPECT_TRUE(signoff_result("t").ok());
}

TEST_F(Signoff, WithoutAPsycheNothingIsSentAndSelfStillGoesOffline) {
    self_record(PidValue::text("BUSY"));
    auto result = signoff_result("t");
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result->first);
    EXPECT_TRUE(result->second);
    EXPECT_FALSE(cursor());
    // Signing off does not create a psyche perch directory where none existed.
    EXPECT_FALSE(fs::exists(perch_dir("t-psyche")));
    EXPECT_FALSE(fs::exists(ready_file("t")));
    EXPECT_TRUE(fs::exists(info_file("t")));
}

// An envelope stored nowhere must leave the cursor, or the next echo commune skips the stretch
// of Self's transcript Psyche never heard of. Self still goes offline: a running wrapper then
// signs off through its orphan path.
TEST_F(Signoff, UnstorableEnvelopeLeavesTheCursorAndIsReported) {
    self_record(PidValue::text("BUSY"));
    reachable_psyche();
    // A directory named spool.db takes the place of the database file, so storing the envelope
    // fails.
    fs::create_directories(perch_dir("t-psyche") / "spool.db");
    const auto report = sign_off("t", std::nullopt);
    EXPECT_TRUE(report.psyche_reachable);
    EXPECT_FALSE(report.envelope_stored);
    EXPECT_FALSE(report.envelope_error.empty());
    EXPECT_FALSE(cursor());
    EXPECT_FALSE(fs::exists(ready_file("t")));
    // The ready marker is put back because sign_off removed it. The second attempt must also
    // report the failure and leave the cursor unwritten.
    write_file(ready_file("t"), "");
    EXPECT_FALSE(signoff_result("t").ok());
    EXPECT_FALSE(cursor());
}

// A recorded pid is only a hint: whatever now runs under it is left alone unless it is one of
// our listeners, and pids that would signal whole groups are never used.
TEST_F(Signoff, RecordedPidsThatAreNoListenerOfOursAreLeftAlone) {
    platform::SpawnSpec spec;
    spec.exe = testing::fake_exe("zarn_test_child");
    spec.args = {"sleep", "60000"};
    // A live process the test owns. The reaper ends it at teardown whatever the test's outcome.
    auto child = testing::start_child(spec);
    ASSERT_TRUE(child.ok()) << child.error().message;
    testing::ProcessReaper reaper(home());
    reaper.track(*child);
    const auto own = static_cast<std::uint32_t>(platform::current_pid());
    // The cases are a real unrelated child, this test process itself, 0, and two values whose
    // signed 32-bit form is negative (4294967295 is -1).
    for (std::uint32_t pid : {*child, own, 0u, 4294967295u, 2147483648u}) {
        SCOPED_TRACE(pid);
        // Each pass restores the ready marker, since every sign_off removes it.
        write_file(ready_file("t"), "");
        self_record(PidValue::numeric(pid));
        const auto report = sign_off("t", std::nullopt);
        EXPECT_NE(report.listener, ListenerEnd::Ended);
        EXPECT_FALSE(fs::exists(ready_file("t")));
        EXPECT_TRUE(fs::exists(info_file("t")));
    }
    // The child must have survived every sign_off.
    EXPECT_TRUE(platform::process_alive(*child));
}

TEST_F(Signoff, DamagedRecordIsKeptAndThePerchStillGoesOffline) {
    // A record missing most fields. Signing off must still work and must leave the text byte for
    // byte as it was.
    const std::string damaged = R"({"zarn_id":"t","pid":0})";
    write_file(info_file("t"), damaged);
    EXPECT_TRUE(signoff_result("t").ok());
    EXPECT_FALSE(fs::exists(ready_file("t")));
    EXPECT_EQ(read_file(info_file("t")), damaged);
}

}  // namespace self_signoff_test
}  // namespace zarn
