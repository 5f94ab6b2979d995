/*
 * Tests the Touch watcher of psyche perches in four parts. touch_verdict judges one psyche from
 * its info record, registry row and wrapper pid file against the running processes. watched_agents
 * chooses which perches to watch. DeathTally turns rounds of verdicts into one report per death.
 * Touch::round delivers PSYCHE_DEAD reports to the spine. All process and delivery effects go
 * through ProcessPort and TouchPort, which the fakes here fill with lambdas over in-memory maps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/live/wrapper_pid_file.h"
#include "live/touch_loop.h"
#include "support/e2e.h"
#include "support/test_env.h"

namespace zarn {
namespace touch_loop_test {

namespace fs = std::filesystem;
using testing::write_file;

// Live processes of this tool by their argument lists; a launch check passes when the list
// begins with the words asked for, as on Linux.
struct FakeProcessTable {
    // Maps pid to argument list; a pid counts as alive only while it has an entry.
    std::map<std::uint32_t, std::vector<std::string>> argv;

    // The lambdas capture `this`, so the table must outlive the port. is_own_launch ignores the
    // executable path and does a prefix match on the arguments. spawn_detached always returns a
    // Refused error and end_tree always returns false, so neither can succeed in these tests.
    ProcessPort port() {
        ProcessPort p;
        p.alive = [this](std::uint32_t pid) { return argv.count(pid) > 0; };
        p.is_own_launch = [this](std::uint32_t pid, const std::vector<std::string>& leading,
                                 const fs::path&) {
            auto it = argv.find(pid);
            return it != argv.end() && it->second.size() >= leading.size() &&
                   std::equal(leading.begin(), leading.end(), it->second.begin());
        };
        p.spawn_detached = [](const fs::path&, const std::vector<std::string>&,
                              const EnvPairs&) -> Result<std::uint32_t> {
            return make_error(ErrorKind::Refused, "nothing is started here");
        };
        p.end_tree = [](std::uint32_t, std::optional<std::uint64_t>) { return false; };
        p.own_exe = [] { return fs::path("zarn"); };
        return p;
    }
};

class TouchCheck : public testing::HomeTest {
  protected:
    // Writes a Psyche-state info record for perch t-psyche carrying the given pid, which may be
    // numeric or a text marker such as BUSY.
    void psyche_record(const PidValue& pid) {
        fs::create_directories(perch_dir("t-psyche"));
        auto info = InfoJson::create("t-psyche", "listen", 1, "1-2", PerchState::Psyche,
                                     std::nullopt, std::nullopt);
        info.pid = pid;
        write_file(info_file("t-psyche"), info.to_json());
    }
};

// What Touch makes of one psyche: its record, the registry and the pid file as they lie on disk,
// against the processes that run.
TEST_F(TouchCheck, VerdictOfWhatItReads) {
    // poll_argv and wrapper_argv are this psyche's own launches. other_poll belongs to another
    // agent, so a pid running it counts as dead here even though it is alive.
    const std::vector<std::string> poll_argv{"poll", "t-psyche", "listen", "--psyche"};
    const std::vector<std::string> wrapper_argv{"_psyche-wrapper", "--", "t", "1200", "1", "s"};
    const std::vector<std::string> other_poll{"poll", "u", "listen"};
    struct Case {
        const char* name;
        PidValue record_pid;
        std::optional<std::uint32_t> registered;  // the psyche's registry row names this pid
        std::optional<std::string> pid_file;      // nullopt: no file
        std::map<std::uint32_t, std::vector<std::string>> running;
        PsycheVerdict verdict;
    };
    // In these rows, a numeric record pid is checked against a running own poll, and a BUSY record
    // falls back to the wrapper pid file. An empty or unparsable pid file gives Unknown rather
    // than Dead, and a missing file gives Dead. The hand-over row shows that a wrapper counts as
    // alive even when its later arguments differ from wrapper_argv's.
    const Case cases[] = {
        {"poll running",
         PidValue::numeric(100),
         100,
         std::nullopt,
         {{100, poll_argv}},
         PsycheVerdict::Alive},
        {"a gap with a live wrapper",
         PidValue::text("BUSY"),
         std::nullopt,
         "300",
         {{300, wrapper_argv}},
         PsycheVerdict::Alive},
        {"a dead wrapper pid",
         PidValue::text("BUSY"),
         std::nullopt,
         "300",
         {},
         PsycheVerdict::Dead},
        {"the pid file names another agent's zarn poll",
         PidValue::text("BUSY"),
         std::nullopt,
         "400",
         {{400, other_poll}},
         PsycheVerdict::Dead},
        {"the record's dead poll pid went to another agent's zarn poll",
         PidValue::numeric(400),
         100,
         std::nullopt,
         {{400, other_poll}},
         PsycheVerdict::Dead},
        {"a left-over numeric pid, the wrapper between polls",
         PidValue::numeric(100),
         100,
         "300",
         {{300, wrapper_argv}},
         PsycheVerdict::Alive},
        {"an empty pid file", PidValue::text("BUSY"), std::nullopt, "", {}, PsycheVerdict::Unknown},
        {"a garbage pid file",
         PidValue::text("BUSY"),
         std::nullopt,
         "12ab",
         {},
         PsycheVerdict::Unknown},
        {"no pid file",
         PidValue::text("BUSY"),
         std::nullopt,
         std::nullopt,
         {},
         PsycheVerdict::Dead},
        {"a hand-over's live successor",
         PidValue::text("BUSY"),
         std::nullopt,
         "500",
         {{500, {"_psyche-wrapper", "--", "t", "1200", "2", "s2"}}},
         PsycheVerdict::Alive},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty home, so the previous case's registry row and pid file
        // are gone.
        fs::remove_all(home());
        psyche_record(c.record_pid);
        if (c.registered) testing::add_registry_row("t-psyche", "127.0.0.1:9", *c.registered);
        if (c.pid_file) write_file(psyche_wrapper_pid_file("t"), *c.pid_file);
        FakeProcessTable table{c.running};
        // read_psyche gathers the on-disk state for agent t through the fake port, and
        // touch_verdict reduces that reading to a verdict.
        EXPECT_EQ(touch_verdict(read_psyche("t", table.port())), c.verdict) << c.name;
    }
}

TEST_F(TouchCheck, WatchesReadyPsychePerchesOfValidAgentsOnly) {
    auto record = [](const std::string& id, PerchState state) {
        return std::pair{
            id, InfoJson::create(id, "listen", 1, "1-2", state, std::nullopt, std::nullopt)};
    };
    const PerchListing perches{
        record("b-psyche", PerchState::Psyche),
        record("a-psyche", PerchState::Psyche),
        record("stopped-psyche", PerchState::Psyche),
        record("c-psyche", PerchState::Live),
        record("d", PerchState::Psyche),
        record("a.b-psyche", PerchState::Psyche),
        record(std::string(65, 'e') + "-psyche", PerchState::Psyche),
    };
    const auto agents =
        watched_agents(perches, [](const std::string& id) { return id != "stopped-psyche"; });
    EXPECT_EQ(agents, (std::vector<std::string>{"a", "b"}));
}

// Rounds of verdicts for one psyche, and the rounds in which it is reported.
TEST(DeathTally, ReportsTwoDeadRoundsInARowOncePerDeath) {
    using V = PsycheVerdict;
    const std::optional<V> gone;  // the psyche is not watched that round
    struct Case {
        const char* name;
        std::vector<std::optional<V>> rounds;
        std::vector<int> reported;
    };
    // A death is reported on its second Dead round in a row and not again until an Alive round, or
    // a round where the psyche is unwatched, resets it. Unknown breaks a run that has not yet been
    // reported, but it does not end a death already reported.
    const Case cases[] = {
        {"one death", {V::Dead, V::Dead, V::Dead, V::Dead}, {1}},
        {"a single dead look is a start in progress", {V::Dead, V::Alive, V::Dead, V::Alive}, {}},
        {"again after a recovery", {V::Dead, V::Dead, V::Alive, V::Dead, V::Dead, V::Dead}, {1, 4}},
        {"no verdict breaks the run", {V::Dead, V::Unknown, V::Dead, V::Dead}, {3}},
        {"no verdict is no recovery", {V::Dead, V::Dead, V::Unknown, V::Dead, V::Dead}, {1}},
        {"again after losing its ready", {V::Dead, V::Dead, gone, V::Dead, V::Dead}, {1, 4}},
    };
    for (const auto& c : cases) {
        DeathTally tally;
        std::vector<int> reported;
        for (int i = 0; i < static_cast<int>(c.rounds.size()); ++i) {
            // x-psyche is alive in every round, so the tally always tracks a second psyche, and
            // reporting any id other than t-psyche fails the test.
            std::vector<std::pair<std::string, V>> round{{"x-psyche", V::Alive}};
            if (c.rounds[i]) round.emplace_back("t-psyche", *c.rounds[i]);
            // record returns the ids to report for this round; the round index is stored, so the
            // expected lists count rounds from zero.
            for (const auto& id : tally.record(round)) {
                EXPECT_EQ(id, "t-psyche") << c.name;
                reported.push_back(i);
            }
        }
        EXPECT_EQ(reported, c.reported) << c.name;
    }
}

// Fakes the Touch side effects. The watched ids are the keys of readings, and each read is logged
// in reads. Each delivery is recorded as one string unless deliver_fails makes it return a
// Database error.
struct FakeTouchWorld {
    bool spine_online = true;
    std::map<std::string, PsycheReading> readings;
    std::vector<std::string> reads;
    std::vector<std::string> sent;  // "<target> <from> <body>"
    bool deliver_fails = false;

    TouchPort port() {
        TouchPort p;
        p.spine_online = [this] { return spine_online; };
        p.watched = [this] {
            std::vector<std::string> ids;
            for (const auto& [id, r] : readings) ids.push_back(id);
            return ids;
        };
        p.read = [this](const std::string& agent) {
            reads.push_back(agent);
            // map::at throws for an agent without a reading, so reading an unwatched agent fails
            // the test.
            return readings.at(agent);
        };
        p.deliver = [this](const std::string& target, const std::string& from,
                           const std::string& body) -> Result<DeliveryRoute> {
            if (deliver_fails) return make_error(ErrorKind::Database, "locked");
            sent.push_back(target + " " + from + " " + body);
            return DeliveryRoute::Frame;
        };
        p.log = [](const std::string&) {};
        return p;
    }
};

// Only t's reading leads to a report. The report goes from touch-x to spine-x and names the perch
// id, t-psyche.
TEST(Touch, ReportsToTheSpineFromItsOwnIdAndRetriesAFailedReport) {
    FakeTouchWorld world;
    world.readings["t"] = PsycheReading{false, PidFileState::None, false};
    world.readings["u"] = PsycheReading{true, PidFileState::None, false};
    Touch touch("spine-x", "touch-x", world.port());

    // With delivery failing, the rounds that would report t send nothing; the test expects the
    // report to stay pending rather than be treated as sent.
    world.deliver_fails = true;
    EXPECT_EQ(touch.round(), RoundOutcome::Continue);
    EXPECT_EQ(touch.round(), RoundOutcome::Continue);
    EXPECT_TRUE(world.sent.empty());

    world.deliver_fails = false;
    // Three more rounds yield exactly one message, so the pending report is delivered once and not
    // repeated.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(touch.round(), RoundOutcome::Continue);
    EXPECT_EQ(world.sent, (std::vector<std::string>{"spine-x touch-x PSYCHE_DEAD: t-psyche"}));
}

// The spine is checked first, so a round with the spine offline returns End before any psyche is
// read.
TEST(Touch, EndsWithoutLookingOnceTheSpineIsOffline) {
    FakeTouchWorld world;
    world.readings["t"] = PsycheReading{};
    world.spine_online = false;
    Touch touch("spine-x", "touch-x", world.port());
    EXPECT_EQ(touch.round(), RoundOutcome::End);
    EXPECT_TRUE(world.reads.empty());
}

}  // namespace touch_loop_test
}  // namespace zarn
