// The Spine and Touch as real processes on a one-second cycle: a dead Psyche is told to its Self
// exactly once, removing the Spine's `ready` (or stopping its perch) ends both loops, and a Touch
// ended from outside is started again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/live/wrapper_pid_file.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/process_reaper.h"
#include "support/test_env.h"

namespace zarn {
namespace spine_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Ran;
using testing::read_file;
using testing::run_zarn;
using testing::write_file;

void plant_record(const std::string& id, PerchState state) {
    // Writes a record in the given state whose pid is the text marker "BUSY" rather than a number,
    // so the record names no process at all.
    fs::create_directories(perch_dir(id));
    auto info = InfoJson::create(id, "listen", 1, "1-2", state, std::nullopt, std::nullopt);
    info.pid = PidValue::text("BUSY");
    write_file(info_file(id), info.to_json());
}

// The live process a service perch's record names.
std::optional<std::uint32_t> serving(const std::string& id) {
    // Yields nothing when the record has no numeric pid or that pid has ended, so a record still
    // holding an old number is not taken for a running service.
    const auto pid = get_pid_from_info(perch_dir(id));
    if (!pid || !platform::process_alive(*pid)) return std::nullopt;
    return pid;
}

// Counts every occurrence of `piece` in the whole text, each search starting one past the last
// hit; a file not written yet counts 0, which lets a baseline be taken before the log exists.
std::size_t count_lines_with(const fs::path& file, const std::string& piece) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return 0;
    const std::string text = read_file(file);
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

std::vector<SpooledMessage> dead_notices(const std::string& self_id) {
    // Peeks rather than claims, so the notices stay in the Self's spool and repeated calls see the
    // same rows; an unreadable spool gives an empty list.
    auto rows = peek_all(self_id, zarnery_dir());
    std::vector<SpooledMessage> found;
    if (!rows) return found;
    for (const auto& row : *rows) {
        if (row.body.rfind("PSYCHE_DEAD: ", 0) == 0) found.push_back(row);
    }
    return found;
}

class SpineE2E : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        // One-second cycle for every process started from here, so the 30 s waits below span many
        // rounds of Spine and Touch.
        platform::env_set("ZARN_TEST_CYCLE_SECONDS", "1");
        project_ = tmp() / "project";
        fs::create_directories(project_);
        // Created after the home is set up, since it is built on `home()`; `boot` and
        // `wait_for_touch` hand it every pid they learn.
        reaper_.emplace(home());
    }
    void TearDown() override { reaper_.reset(); }

    // `live boot-spine x`; the Spine's pid, and Touch's once it serves its perch.
    std::uint32_t boot() {
        const Ran r = run_zarn({"live", "boot-spine", "x"}, std::nullopt, project_);
        EXPECT_EQ(r.code, 0) << r.err;
        const std::string head = "SPINE_STARTED: spine-x touch-x pid=";
        EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
        // Unexpected output returns 0, which each caller rejects with ASSERT_NE.
        if (r.out.rfind(head, 0) != 0) return 0;
        // For "SPINE_STARTED: spine-x touch-x pid=4242\n", the text after the head is "4242\n",
        // and stoul stops at the newline to give 4242.
        const auto pid = static_cast<std::uint32_t>(std::stoul(r.out.substr(head.size())));
        reaper_->track(pid);
        return pid;
    }
    std::uint32_t wait_for_touch(std::optional<std::uint32_t> not_this = std::nullopt) {
        std::optional<std::uint32_t> touch;
        EXPECT_TRUE(eventually(
            [&] {
                touch = serving("touch-x");
                // Touch counts as up only once its record names a live pid other than `not_this`
                // and it is in the registry; passing the pid just ended waits for a fresh Touch.
                return touch && touch != not_this && lookup_registration("touch-x", zarnery_dir());
            },
            30s));
        if (!touch) return 0;
        reaper_->track(*touch);
        return *touch;
    }

    fs::path project_;
    std::optional<testing::ProcessReaper> reaper_;
};

TEST_F(SpineE2E, ADeadPsycheIsToldToItsSelfOnceAndRemovingTheReadyEndsBothLoops) {
    plant_record("t", PerchState::Live);
    plant_record("t-psyche", PerchState::Psyche);
    // The ready file makes t-psyche a Psyche that should be running; no process for it is ever
    // started.
    write_file(ready_file("t-psyche"), "");
    // The pid of a child that has ended and been reaped: a wrapper that is gone.
    const Ran child = testing::run_program(testing::fake_exe("zarn_test_child"), {"pid"});
    ASSERT_EQ(child.code, 0);
    // The Self's wrapper pid names a child that has already exited, so the wrapper reads as gone.
    ASSERT_TRUE(write_wrapper_pid("t", static_cast<std::uint32_t>(std::stoul(child.out))));

    const std::uint32_t spine = boot();
    ASSERT_NE(spine, 0u);
    const std::uint32_t touch = wait_for_touch();
    ASSERT_NE(touch, 0u);

    // The first notice may take a few rounds: Touch has to be serving and a round has to find the
    // Psyche dead.
    ASSERT_TRUE(eventually([&] { return !dead_notices("t").empty(); }, 30s));
    const auto notice = dead_notices("t").front();
    EXPECT_EQ(notice.from_id, "spine-x");
    EXPECT_EQ(notice.body.rfind("PSYCHE_DEAD: t-psyche\n", 0), 0u) << notice.body;
    // The notice carries the revive command for the Self, t, not for its Psyche.
    EXPECT_NE(notice.body.find("$LIVE revive -- t"), std::string::npos) << notice.body;

    // Three more rounds find it dead again, and nobody is told twice.
    const fs::path touch_log = perch_dir("touch-x") / "touch.log";
    // Baseline of rounds logged so far; waiting for three more below proves the dead Psyche was
    // checked again after the first notice.
    const std::size_t rounds = count_lines_with(touch_log, "] round: ");
    EXPECT_TRUE(
        eventually([&] { return count_lines_with(touch_log, "] round: ") >= rounds + 3; }, 30s));
    EXPECT_EQ(dead_notices("t").size(), 1u);
    EXPECT_EQ(count_lines_with(touch_log, "reported PSYCHE_DEAD: t-psyche"), 1u);
    EXPECT_EQ(count_lines_with(perch_dir("spine-x") / "spine.log", "PSYCHE_DEAD: t-psyche"), 1u);

    // The Spine's ready file is what keeps both loops running; removing it is the only stop
    // request this test makes.
    fs::remove(ready_file("spine-x"));
    EXPECT_TRUE(eventually(
        [&] { return !platform::process_alive(spine) && !platform::process_alive(touch); }, 30s));
    // Each ended in order: out of the registry, its record no longer naming it, Touch's perch
    // soft-stopped.
    EXPECT_FALSE(lookup_registration("spine-x", zarnery_dir()));
    EXPECT_FALSE(lookup_registration("touch-x", zarnery_dir()));
    // The Spine's record no longer yields a pid, so `serving` would find nothing for it.
    EXPECT_FALSE(get_pid_from_info(perch_dir("spine-x")));
    EXPECT_FALSE(fs::exists(ready_file("touch-x")));
}

TEST_F(SpineE2E, ATouchEndedFromOutsideIsStartedAgainAndStoppingTheSpineEndsBoth) {
    const std::uint32_t spine = boot();
    ASSERT_NE(spine, 0u);
    const std::uint32_t first = wait_for_touch();
    ASSERT_NE(first, 0u);
    const InfoJson touch_record = read_info_json(info_file("touch-x")).value();
    EXPECT_EQ(touch_record.state, PerchState::Touch);
    EXPECT_EQ(read_info_json(info_file("spine-x")).value().state, PerchState::Spine);

    // Ends Touch directly, without going through the Spine, so only the Spine can bring it back.
    ASSERT_TRUE(platform::end_process_guarded(first, platform::EndScope::Process));
    const std::uint32_t second = wait_for_touch(first);
    ASSERT_NE(second, 0u);
    EXPECT_NE(second, first);

    const Ran again = run_zarn({"live", "boot-spine", "x"}, std::nullopt, project_);
    EXPECT_EQ(again.code, 0) << again.err;
    // A second boot starts nothing and reports the first Spine's pid, which is still the one
    // running after Touch's restart.
    EXPECT_EQ(again.out, "ALREADY_RUNNING: spine-x touch-x pid=" + std::to_string(spine) + "\n");

    const Ran stop = run_zarn({"stop", "spine-x"}, std::nullopt, project_);
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_TRUE(eventually(
        [&] { return !platform::process_alive(spine) && !platform::process_alive(second); }, 30s));
}

TEST_F(SpineE2E, BootRefusesAnIdThatCannotNameItsPerches) {
    for (const std::string& id : {std::string(59, 'a'), std::string("a/b")}) {
        // "--" keeps an id from being read as an option.
        const Ran r = run_zarn({"live", "boot-spine", "--", id}, std::nullopt, project_);
        EXPECT_EQ(r.code, 1) << id;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(r.err.empty());
    }
    // A 59-character id is refused before any perch folder is made for it.
    EXPECT_FALSE(fs::exists(home() / "zarnery" / ("spine-" + std::string(59, 'a'))));
}

}  // namespace spine_e2e_test
}  // namespace zarn
