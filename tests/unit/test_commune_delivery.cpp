/*
 * Exercises commune_result, which takes a self id and a message and delivers the message to that
 * self's psyche (the id plus "-psyche"). The message is handed live to a listener that takes it,
 * and otherwise stored in the psyche's spool. The fixture runs from a scratch project folder and
 * gives self "t" a perch; its helpers write the psyche's record and ready marker and read back
 * spooled bodies. The tests check the road taken, trimming and framing of the body, refused ids,
 * and that the self's cursor and the project's agent-id history are written only when the message
 * was stored.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/home/agent_ids.h"
#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/live/commune_delivery.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/test_env.h"
#include "support/wine_start.h"
#include "util/utf8.h"

namespace zarn {
namespace commune_delivery_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class Commune : public testing::HomeTest {
  public:
    void SetUp() override {
        HomeTest::SetUp();
        project_ = tmp() / "project";
        fs::create_directories(project_);
        // The history file is expected under project_, so the working folder is switched to it
        // before any commune runs.
        fs::current_path(project_);
        fs::create_directories(perch_dir("t"));
    }

    // Replaces the psyche's record file with one carrying the given pid and parent; every other
    // field is the same on each call.
    void psyche_record(PidValue pid, std::optional<std::uint32_t> parent) {
        fs::create_directories(perch_dir("t-psyche"));
        auto info = InfoJson::create("t-psyche", "listen", 1, "12-34", PerchState::Psyche, parent,
                                     std::nullopt);
        info.pid = pid;
        write_file(info_file("t-psyche"), info.to_json());
    }
    void psyche_ready() { write_file(ready_file("t-psyche"), ""); }

    std::vector<std::string> spooled() {
        std::vector<std::string> out;
        // With no spool database the result is empty without calling peek_all, and a failed peek
        // also yields an empty list.
        if (!fs::exists(perch_dir("t-psyche") / "spool.db")) return out;
        auto rows = peek_all("t-psyche", zarnery_dir());
        if (rows) {
            for (const auto& r : *rows) out.push_back(r.body);
        }
        return out;
    }
    bool cursor_written() { return fs::exists(last_commune_epoch_path("t")); }
    fs::path history() { return project_ / ".claude" / "LIVE_AGENT_IDS.json"; }

    fs::path project_;
};

// The road a commune takes depends on the psyche's perch; only a text that was stored
// somewhere moves Self's cursor and history, since the next echo commune starts after it.
TEST_F(Commune, RoadsByThePsychePerch) {
    // A pid taken to name no running process, used both as the record's pid and as its parent.
    const std::uint32_t dead = 999999999;
    const std::uint32_t living = static_cast<std::uint32_t>(platform::current_pid());
    struct Case {
        std::string name;
        std::function<void(Commune&)> arrange;
        bool ok;
        bool spooled;
    };
    const std::vector<Case> cases{
        {"ready, BUSY pid",
         [](Commune& t) {
             t.psyche_record(PidValue::text("BUSY"), std::nullopt);
             t.psyche_ready();
         },
         true, true},
        {"ready, live pid",
         [&](Commune& t) {
             t.psyche_record(PidValue::numeric(living), std::nullopt);
             t.psyche_ready();
         },
         true, true},
        {"ready, pid and parent dead",
         [&](Commune& t) {
             t.psyche_record(PidValue::numeric(dead), dead);
             t.psyche_ready();
         },
         true, true},
        {"record, no ready",
         [](Commune& t) { t.psyche_record(PidValue::text("BUSY"), std::nullopt); }, true, true},
        {"no perch", [](Commune&) {}, false, false},
        // A ready perch whose record cannot be read counts as alive: the live road.
        {"ready only, no record",
         [](Commune& t) {
             fs::create_directories(perch_dir("t-psyche"));
             t.psyche_ready();
         },
         true, true},
        {"live road, spool is a folder",
         [](Commune& t) {
             t.psyche_record(PidValue::text("BUSY"), std::nullopt);
             t.psyche_ready();
             fs::create_directories(perch_dir("t-psyche") / "spool.db");
         },
         false, false},
        {"spool road, spool is a folder",
         [](Commune& t) {
             t.psyche_record(PidValue::text("BUSY"), std::nullopt);
             fs::create_directories(perch_dir("t-psyche") / "spool.db");
         },
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no psyche perch, no cursor file and no history, so nothing carries
        // over from the previous case.
        fs::remove_all(perch_dir("t-psyche"));
        fs::remove(last_commune_epoch_path("t"));
        fs::remove_all(project_ / ".claude");
        c.arrange(*this);

        // The leading spaces and trailing newline are trimmed, which the spool row checks below
        // rely on.
        auto sent = commune_result("t", "  finished the parser\n");
        EXPECT_EQ(sent.ok(), c.ok) << (sent ? "" : sent.error().message);
        // Cursor and history succeed or fail together with the send: every failing case leaves
        // neither behind.
        EXPECT_EQ(cursor_written(), c.ok);
        EXPECT_EQ(fs::exists(history()), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(sent->psyche_id, "t-psyche");
        // This holds for the living pid too, because the test process never takes frames.
        EXPECT_FALSE(sent->live);  // no listener took it: it waits in the spool
        const auto rows = spooled();
        ASSERT_EQ(rows.size(), 1u);
        // The row is framed as "COMMUNE (" … "): " followed by the trimmed text, and its last
        // character 'r' shows that nothing follows the text.
        EXPECT_EQ(rows[0].rfind("COMMUNE (", 0), 0u) << rows[0];
        EXPECT_NE(rows[0].find("): finished the parser"), std::string::npos) << rows[0];
        EXPECT_EQ(rows[0].back(), 'r');
        const std::int64_t epoch = std::stoll(read_file(last_commune_epoch_path("t")));
        EXPECT_GT(epoch, 0);
        // The history gains exactly one entry, the self id, with last_used left empty.
        const auto ids = agent_ids::read_from(history());
        ASSERT_EQ(ids.ids.size(), 1u);
        EXPECT_EQ(ids.ids[0].id, "t");
        EXPECT_EQ(ids.last_used, "");
    }
}

// The fixture gave "t" a perch but not "t-psyche", so the send fails with NotFound, and the
// message names the psyche rather than the self.
TEST_F(Commune, NoPerchErrorNamesThePsyche) {
    auto sent = commune_result("t", "x");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.kind(), ErrorKind::NotFound);
    EXPECT_EQ(sent.error().message, "NO_PERCH:t-psyche has no perch (start a live session first)");
}

TEST_F(Commune, BodyIsTrimmedOfUnicodeWhiteSpaceOnly) {
    // A record with no ready marker sends every case below down the spool road.
    psyche_record(PidValue::text("BUSY"), std::nullopt);
    struct Case {
        std::string body;
        std::optional<std::string> text;  // nullopt: refused as empty
    };
    // Only leading and trailing white space is cut; inner blank lines and indentation survive, as
    // the third case shows.
    for (const auto& c : {
             Case{" \t\r\n \n", std::nullopt},
             Case{"\xE3\x80\x80\xC2\xA0\xE2\x80\xA8", std::nullopt},  // ideographic, no-break, LS
             Case{"\n\n  line one\n\n  line two  \n\n", std::string("line one\n\n  line two")},
             Case{"\xE2\x80\x83quoted \"<b>\" & more\xC2\x85",
                  std::string("quoted \"<b>\" & more")},
             Case{"caf\xC3\xA9", std::string("caf\xC3\xA9")},
             Case{"x\xE2\x80\x8B", std::string("x\xE2\x80\x8B")},  // zero-width space is not white
         }) {
        // Clearing the spool and cursor each round makes rows.size() and cursor_written() reflect
        // this case alone.
        fs::remove_all(perch_dir("t-psyche") / "spool.db");
        fs::remove(last_commune_epoch_path("t"));
        auto sent = commune_result("t", c.body);
        // A body that trims to nothing is refused before anything is stored, so neither a cursor
        // nor a spool row appears.
        if (!c.text) {
            ASSERT_FALSE(sent.ok());
            EXPECT_EQ(sent.error().message, "empty commune body");
            EXPECT_FALSE(cursor_written());
            EXPECT_TRUE(spooled().empty());
            continue;
        }
        ASSERT_TRUE(sent.ok()) << sent.error().message;
        const auto rows = spooled();
        ASSERT_EQ(rows.size(), 1u);
        // The text is everything after the first "): " in the row, so it is compared whole against
        // the expected trimmed body.
        const auto at = rows[0].find("): ");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(rows[0].substr(at + 3), *c.text);
    }
}

TEST_F(Commune, InvalidSelfIdTouchesNothing) {
    // Empty, slash-bearing, ".." and 65-character ids are each refused as Invalid.
    for (const std::string& id : std::vector<std::string>{"", "a/b", "..", std::string(65, 'x')}) {
        auto sent = commune_result(id, "hello");
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.kind(), ErrorKind::Invalid);
    }
    // Refusal comes before the project's history folder is created.
    EXPECT_FALSE(fs::exists(project_ / ".claude"));
}

// A psyche whose listener takes the frame gets the commune live, as a plain message with no
// sender.
TEST_F(Commune, LivePsycheListenerTakesTheFrame) {
    if (platform::is_windows()) GTEST_SKIP() << "frames between processes are refused under wine";
    psyche_ready();
    const fs::path taken = tmp() / "taken.txt";
    const fs::path stop = tmp() / "stop";
    platform::SpawnSpec spec;
    // Senders hand frames only to a process of this tool, so the stand-in runs under its name.
    spec.exe = tmp() / "bin" / testing::zarn_exe().filename();
    fs::create_directories(spec.exe.parent_path());
    // The fake listener, copied under the tool's file name, is started with the psyche id, the
    // file it records taken frames in, "0" and a stop file.
    fs::copy_file(testing::fake_exe("frame_listener"), spec.exe);
    spec.args = {"t-psyche", platform::path_to_utf8(taken), "0", platform::path_to_utf8(stop)};
    auto pid = testing::start_child(spec);
    ASSERT_TRUE(pid.ok());
    // As a psyche's inner poll does, the listener is named by the record: one that names no
    // running listener sends the commune to the spool without a look at the registry.
    psyche_record(PidValue::numeric(*pid), std::nullopt);
    // The listener must be gone before the fixture removes the folder its stop file lives in.
    struct Stopper {
        fs::path file;
        std::uint32_t pid;
        // Signals the listener through the stop file and waits for it to exit, ending it by force
        // only if it outlives the wait. Because this is a destructor, it also runs when an ASSERT
        // below returns early.
        ~Stopper() {
            testing::write_file(file, "");
            if (!testing::eventually([&] { return !platform::process_alive(pid); })) {
                platform::end_process_guarded(pid, platform::EndScope::Process);
            }
        }
    } stopper{stop, *pid};
    // The commune is sent only once the listener has registered for t-psyche, with up to 20
    // seconds allowed for it to start.
    ASSERT_TRUE(testing::eventually(
        [] { return lookup_registration("t-psyche", zarnery_dir()).has_value(); },
        std::chrono::seconds(20)));

    auto sent = commune_result("t", "on the live road\nsecond line");
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    // Taken live, so the listener's file holds the frame and the spool stays empty, yet the cursor
    // still moves.
    EXPECT_TRUE(sent->live);
    const std::string line = read_file(taken);
    EXPECT_EQ(line.rfind("COMMUNE (", 0), 0u) << line;
    // In the listener's line each newline of the message shows as '|', and one more '|' follows
    // the text.
    EXPECT_NE(line.find("): on the live road|second line|"), std::string::npos) << line;
    EXPECT_TRUE(spooled().empty());
    EXPECT_TRUE(cursor_written());
}

}  // namespace commune_delivery_test
}  // namespace zarn
