/*
 * Unit tests for live-agent upkeep: which agents a stop-all picks, what a pulse wait reports, how
 * context-save summaries are joined, and what clearing a psyche removes or keeps. Each
 * `LiveCommands` test runs in a `HomeTest` home, where `plant_perch` writes perch records in a
 * chosen state. The clear test drives `clear_psyche` through a `ProcessPort` built by `port_with`,
 * so no real process is asked about.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/live/agent_upkeep.h"
#include "common/live/psyche_context.h"
#include "common/live/wrapper_pid_file.h"
#include "common/messaging/pulses.h"
#include "common/messaging/spool.h"
#include "support/test_env.h"

namespace zarn {
namespace agent_upkeep_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Writes a perch record for `folder` in `state` with a text pid of "BUSY". The perch directory is
// created first so the record file has somewhere to go.
void plant_perch(const std::string& folder, PerchState state) {
    auto info = InfoJson::create(folder, "listen", 1, "", state, std::nullopt, std::nullopt);
    info.pid = PidValue::text("BUSY");
    fs::create_directories(perch_dir(folder));
    write_file(info_file(folder), info.to_json());
}

class LiveCommands : public testing::HomeTest {};

TEST_F(LiveCommands, StopAllTakesPidFilesAndPsychePerchesWithValidIdsOnly) {
    ASSERT_TRUE(write_wrapper_pid("a", 10));
    ASSERT_TRUE(write_wrapper_pid("z", 11));
    // Each of these three pid files is refused: "b.c" holds a dot, the next has an empty id, and
    // the last lacks the leading dot.
    write_file(zarnery_dir() / ".psyche-wrapper-b.c.pid", "12");
    write_file(zarnery_dir() / ".psyche-wrapper-.pid", "13");
    write_file(zarnery_dir() / "psyche-wrapper-q.pid", "14");
    plant_perch("a-psyche", PerchState::Psyche);  // the same agent once
    plant_perch("c-psyche", PerchState::Psyche);
    plant_perch("d-psyche", PerchState::Live);  // not a psyche perch by its record
    plant_perch("e", PerchState::Psyche);       // a psyche record under a non-psyche name
    plant_perch("f", PerchState::Live);
    // The expected list comes from two sources. The valid pid files give "a" and "z". The perches
    // give "a" again and "c", and "a" appears once. "d" is left out because its record is not
    // Psyche, and "e" because its name has no "-psyche" suffix. The list is expected in sorted
    // order.
    EXPECT_EQ(live_agents_to_stop(), (std::vector<std::string>{"a", "c", "z"}));
}

TEST_F(LiveCommands, PulseWaitSeesUndeliveredPlainRowsAndDuePulsesOnly) {
    constexpr std::int64_t NOW = 1'800'000'000;
    plant_perch("t", PerchState::Live);
    EXPECT_EQ(pulse_wait_signal("t", NOW), WaitSignal::None);

    // A deferred row waits for the hooks, not for this wait.
    ASSERT_TRUE(spool_message_deferred("t", "x", "later", zarnery_dir()));
    EXPECT_EQ(pulse_wait_signal("t", NOW), WaitSignal::None);

    ASSERT_TRUE(write_back(pulse_file("t"), {{NOW + 60, "soon"}}));
    // The pulse is due at NOW + 60, so it is not reported at NOW but is reported once the clock
    // reaches that time.
    EXPECT_EQ(pulse_wait_signal("t", NOW), WaitSignal::None);
    EXPECT_EQ(pulse_wait_signal("t", NOW + 60), WaitSignal::Pulse);

    ASSERT_TRUE(spool_message("t", "x", "now", zarnery_dir()));
    // At NOW the pulse is not yet due, so the plain undelivered row alone gives Message.
    EXPECT_EQ(pulse_wait_signal("t", NOW), WaitSignal::Message);
    // Once delivered, the row no longer counts.
    auto rows = peek_all("t", zarnery_dir());
    ASSERT_TRUE(rows.ok());
    std::vector<std::int64_t> ids;
    for (const auto& r : *rows) ids.push_back(r.id);
    ASSERT_TRUE(mark_delivered("t", ids, zarnery_dir()));
    EXPECT_EQ(pulse_wait_signal("t", NOW), WaitSignal::None);
    // Looking changes nothing: the pulse is still there to fire.
    EXPECT_EQ(load_with_mtime(pulse_file("t")).entries.size(), 1u);
}

// Blanks at either end of each word are trimmed, blank-only words are dropped, and inner runs of
// spaces are kept. For example, "inner  two" keeps its two spaces, while "trail\r\n" loses its CR
// and LF.
TEST(ContextSave, SummaryWordsJoinOnceAndTrim) {
    using W = std::vector<std::string>;
    struct Case {
        W words;
        std::string joined;
    } cases[] = {
        {{}, ""},
        {{" ", "\t", "\n"}, ""},
        {{"\xC2\xA0", "\xE3\x80\x80"}, ""},  // no-break and ideographic spaces are blanks too
        {{"did", "the", "thing"}, "did the thing"},
        {{"  lead", "inner  two", "trail\r\n"}, "lead inner  two trail"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_summary(c.words), c.joined);
    // The section starts with a newline, has a heading that carries the stamp in parentheses, and
    // ends with the summary plus a newline.
    EXPECT_EQ(context_save_section("did it", "2026-01-02T03:04:05+00:00"),
              "\n## Context Save (2026-01-02T03:04:05+00:00)\ndid it\n");
}

// A wrapper port where the pid file names this agent's wrapper only when `running`.
ProcessPort port_with(bool running) {
    ProcessPort p;
    p.alive = [running](std::uint32_t) { return running; };
    p.is_own_launch = [running](std::uint32_t, const std::vector<std::string>&, const fs::path&) {
        return running;
    };
    // Clearing must never end a process, so any call here throws and fails the test.
    p.end_tree = [](std::uint32_t, std::optional<std::uint64_t>) -> bool {
        throw std::logic_error("clear ends nothing");
    };
    return p;
}

TEST_F(LiveCommands, ClearPsycheRefusesARunningWrapperAndKeepsMemoryOtherwise) {
    plant_perch("t-psyche", PerchState::Psyche);
    const fs::path perch = perch_dir("t-psyche");
    const std::vector<fs::path> cleared{
        perch / "ready",         perch / "wrapper-state.json",   perch / ".more-done",
        perch / ".has-messages", psyche_wrapper_start_file("t"), psyche_wrapper_pid_file("t")};
    // Only the wrapper pid file, the last path, gets content ("4321"), which gives the liveness
    // and launch checks a pid to read. The other files are empty markers.
    for (const auto& f : cleared) write_file(f, f == cleared.back() ? "4321" : "");
    ASSERT_TRUE(spool_message("t-psyche", "t", "kept", zarnery_dir()));
    write_file(ctx_md_path("t"), "# memory\n");
    write_file(status_dir() / "t.json", "{}");
    const std::string record = read_file(info_file("t-psyche"));

    // A running wrapper makes the clear refuse, and every marker file stays in place.
    EXPECT_EQ(clear_psyche("t", port_with(true)), ClearOutcome::Running);
    for (const auto& f : cleared) EXPECT_TRUE(fs::exists(f)) << f;

    EXPECT_EQ(clear_psyche("t", port_with(false)), ClearOutcome::Cleared);
    for (const auto& f : cleared) EXPECT_FALSE(fs::exists(f)) << f;
    // After a clear, the perch record, the memory file, the status file and the spooled row all
    // survive. Only the listed markers and wrapper files are removed.
    EXPECT_EQ(read_file(info_file("t-psyche")), record);
    EXPECT_EQ(read_file(ctx_md_path("t")), "# memory\n");
    EXPECT_TRUE(fs::exists(status_dir() / "t.json"));
    auto rows = peek_all("t-psyche", zarnery_dir());
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), 1u);
}

}  // namespace agent_upkeep_test
}  // namespace zarn
