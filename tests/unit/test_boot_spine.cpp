/*
 * Unit tests for boot-spine: reading the id from a PSYCHE_DEAD message, mapping a psyche id to its
 * agent, how a `Spine` handles messages and restarts Touch inside `run_service_loop`, and how
 * `boot_spine` decides between launching and leaving a running Spine alone. Fake ports record
 * every effect, so nothing is started or delivered for real. `FakeSpineWorld` stands in for the
 * Spine's outside world and `FakeLaunches` for process lookups and spawns. `ScriptedLoop` keeps
 * its own clock, which each wait moves forward, so many cycles run instantly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "live/boot_spine.h"
#include "platform/fs.h"
#include "support/test_env.h"

namespace zarn {
namespace boot_spine_test {

namespace fs = std::filesystem;
using testing::write_file;

// The id must follow "PSYCHE_DEAD: " with exactly one space, and it must be a single token after
// trimming. Dots, non-ASCII letters and '<' are refused. A 100-character id is accepted, so this
// function sets no length limit.
TEST(ExtractPsycheDeadId, ReadsTheIdAfterTheFirstMarkerOnly) {
    const std::string long_id(100, 'a');
    struct Case {
        std::string message;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {"PSYCHE_DEAD: foo\nother content", "foo"},
        {R"(<EVENT type="msg" from="touch-x">PSYCHE_DEAD: t-psyche</EVENT>)", "t-psyche"},
        {"PSYCHE_DEAD: t-psyche", "t-psyche"},
        {"PSYCHE_DEAD: ", std::nullopt},
        {R"(<EVENT type="msg" from="x">hello world</EVENT>)", std::nullopt},
        {"PSYCHE_DEAD: two words", std::nullopt},
        {"PSYCHE_DEAD: " + long_id, long_id},
        // White space at both ends goes, Unicode's included (an ideographic space, a CR).
        {"PSYCHE_DEAD: \t\xE3\x80\x80t-psyche \r\nmore", "t-psyche"},
        // Only the first marker counts, even when a later one would read well.
        {"PSYCHE_DEAD: a b PSYCHE_DEAD: c", std::nullopt},
        {"PSYCHE_DEAD:t-psyche", std::nullopt},
        {"PSYCHE_DEAD: t.psyche", std::nullopt},
        {"PSYCHE_DEAD: caf\xC3\xA9", std::nullopt},
        {"PSYCHE_DEAD: <b>", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract_psyche_dead_id(c.message), c.id) << c.message;
    }
}

// Only the final lowercase "-psyche" is stripped, so "t-psyche-psyche" gives "t-psyche". The
// remaining agent part must be non-empty and at most 64 characters: 64 'b's pass and 65 'a's fail.
TEST(PsycheAgent, AcceptsOnlyAPsycheIdWhoseAgentPassesTheRule) {
    const std::string too_long(65, 'a');
    struct Case {
        std::string psyche;
        std::optional<std::string> agent;
    };
    const Case cases[] = {
        {"t-psyche", "t"},
        {"t-psyche-psyche", "t-psyche"},
        {"-psyche", std::nullopt},
        {"t", std::nullopt},
        {"t-Psyche", std::nullopt},
        {too_long + "-psyche", std::nullopt},
        {std::string(64, 'b') + "-psyche", std::string(64, 'b')},
    };
    for (const auto& c : cases) EXPECT_EQ(psyche_agent(c.psyche), c.agent) << c.psyche;
}

// A Spine whose every effect is recorded.
struct FakeSpineWorld {
    struct Delivery {
        std::string target, from, body;
    };
    std::vector<Delivery> deliveries;
    std::vector<std::string> record_lookups;
    std::vector<std::string> logs;
    // Only agent "t" has a perch record, so only "t" can be told.
    std::set<std::string> records{"t"};
    // When set, every delivery fails with this error kind and nothing is recorded.
    std::optional<ErrorKind> deliver_fails;
    bool touch_up = false;
    bool started_touch_lives = false;  // a started Touch runs but never comes online
    int touch_starts = 0;

    SpinePort port() {
        SpinePort p;
        p.touch_running = [this]() -> std::optional<std::uint32_t> {
            // While `touch_up` is set, Touch reports as running with pid 77.
            return touch_up ? std::optional<std::uint32_t>(77) : std::nullopt;
        };
        p.start_touch = [this]() -> Result<std::uint32_t> {
            ++touch_starts;
            // Started Touches get pids 101, 102 and so on, which is why `alive` tests pid > 100.
            return 100u + static_cast<std::uint32_t>(touch_starts);
        };
        p.alive = [this](std::uint32_t pid) { return started_touch_lives && pid > 100; };
        p.has_record = [this](const std::string& id) {
            record_lookups.push_back(id);
            return records.count(id) > 0;
        };
        p.deliver = [this](const std::string& target, const std::string& from,
                           const std::string& body) -> Result<DeliveryRoute> {
            if (deliver_fails) return make_error(*deliver_fails, "spool locked");
            deliveries.push_back({target, from, body});
            return DeliveryRoute::Spool;
        };
        p.log = [this](const std::string& line) { logs.push_back(line); };
        return p;
    }
};

TEST(Spine, TellsSelfOfADeadPsycheAndNobodyElse) {
    const std::string long_agent(70, 'a');
    struct Case {
        std::string line;
        // The agents listed here are the ones whose Self perch is messaged, in order.
        std::vector<std::string> told;  // the agents told, in order
    };
    const Case cases[] = {
        {R"(<EVENT type="msg" from="touch-x">PSYCHE_DEAD: t-psyche</EVENT>)", {"t"}},
        {"PSYCHE_DEAD: t-psyche", {"t"}},
        // No Self perch: nobody to tell.
        {"PSYCHE_DEAD: u-psyche", {}},
        // Not a psyche id, or an agent part the rule refuses: never looked up as a perch.
        {"PSYCHE_DEAD: t", {}},
        {"PSYCHE_DEAD: " + long_agent + "-psyche", {}},
        {R"(<EVENT type="msg" from="x">hello</EVENT>)", {}},
    };
    for (const auto& c : cases) {
        FakeSpineWorld world;
        Spine spine("spine-x", world.port());
        // `take` returns true in every case, including when nobody is told.
        EXPECT_TRUE(spine.take(c.line)) << c.line;
        std::vector<std::string> told;
        for (const auto& d : world.deliveries) {
            told.push_back(d.target);
            EXPECT_EQ(d.from, "spine-x");
            // The body must begin with the dead psyche's own line and must contain a revive
            // command for the agent.
            EXPECT_EQ(d.body.rfind("PSYCHE_DEAD: " + d.target + "-psyche\n", 0), 0u) << d.body;
            EXPECT_NE(d.body.find("$LIVE revive -- " + d.target), std::string::npos) << d.body;
        }
        EXPECT_EQ(told, c.told) << c.line;
        // Ids that fail the psyche rule, such as the 70-character agent, must be dropped before
        // any perch lookup.
        for (const auto& id : world.record_lookups) {
            EXPECT_LE(id.size(), 64u) << "an unchecked id reached the perch lookup";
        }
    }
}

TEST(Spine, LeavesAMessageItCouldNotPassOnToComeAgain) {
    for (const auto& [kind, taken] :
         {std::pair{ErrorKind::Database, false}, std::pair{ErrorKind::Invalid, true}}) {
        FakeSpineWorld world;
        world.deliver_fails = kind;
        Spine spine("spine-x", world.port());
        // A Database failure returns false, so the message is not consumed and can come again. An
        // Invalid failure returns true and drops it.
        EXPECT_EQ(spine.take("PSYCHE_DEAD: t-psyche"), taken);
    }
}

// The loop's port on a clock of its own: each wait jumps to its deadline, so minutes of cycles
// run at once.
struct ScriptedLoop {
    SteadyTime clock{};
    int waits = 0;
    int max_waits = 0;
    std::vector<std::string> inbox;

    ServiceLoopPort port() {
        ServiceLoopPort p;
        p.now = [this] { return clock; };
        // Each wait first hands every inbox message to `take`, then moves the clock by 500 ms or
        // to the deadline, whichever comes sooner.
        p.wait = [this](SteadyTime deadline, const ServiceMessageTaker& take) {
            ++waits;
            for (const auto& m : inbox) take(m);
            inbox.clear();
            // A real wait ends within half a second, well before a round is due.
            clock = std::min(deadline, clock + std::chrono::milliseconds(500));
        };
        // The loop ends once `max_waits` waits have run.
        p.should_end = [this] { return waits >= max_waits; };
        return p;
    }
};

TEST(Spine, StartsTouchAtOnceAndAgainAtMostOnceACycleWhileItIsDown) {
    FakeSpineWorld world;
    Spine spine("spine-x", world.port());
    ScriptedLoop loop;
    // Ten half-second waits fill a 5 s cycle; the eleventh comes after the second round.
    loop.max_waits = 11;
    run_service_loop(
        loop.port(), std::chrono::seconds(5), [&] { return spine.round(); },
        [&](const std::string& line) { return spine.take(line); });
    // Touch is down and never alive, so each of the two rounds starts it.
    EXPECT_EQ(world.touch_starts, 2);

    // A started Touch that runs but is not online yet gets two more rounds: over seven rounds
    // it is started at the first, the fourth and the seventh.
    world.started_touch_lives = true;
    world.touch_starts = 0;
    ScriptedLoop slow;
    // Sixty-one waits give seven rounds, at 0 s, 5 s and so on up to 30 s. A live but offline
    // Touch is left alone for two rounds after each start, so it is started at rounds 1, 4 and 7.
    slow.max_waits = 6 * 10 + 1;
    Spine patient("spine-x", world.port());
    run_service_loop(
        slow.port(), std::chrono::seconds(5), [&] { return patient.round(); },
        [&](const std::string& line) { return patient.take(line); });
    EXPECT_EQ(world.touch_starts, 3);

    world.touch_starts = 0;
    world.touch_up = true;
    ScriptedLoop again;
    again.max_waits = 30;
    run_service_loop(
        again.port(), std::chrono::seconds(5), [&] { return spine.round(); },
        [&](const std::string& line) { return spine.take(line); });
    // With Touch already running, no round starts it.
    EXPECT_EQ(world.touch_starts, 0);
}

// Processes as boot-spine sees them: nothing is started for real.
struct FakeLaunches {
    // Maps each live pid to its command line. `alive` and `is_own_launch` read only this map.
    std::map<std::uint32_t, std::vector<std::string>> argv;  // live processes of this tool
    std::vector<std::vector<std::string>> spawned_args;
    std::vector<EnvPairs> spawned_env;
    std::vector<fs::path> spawned_exe;

    ProcessPort port() {
        ProcessPort p;
        p.spawn_detached = [this](const fs::path& exe, const std::vector<std::string>& args,
                                  const EnvPairs& env) -> Result<std::uint32_t> {
            spawned_exe.push_back(exe);
            spawned_args.push_back(args);
            spawned_env.push_back(env);
            return 9001u;
        };
        p.alive = [this](std::uint32_t pid) { return argv.count(pid) > 0; };
        p.is_own_launch = [this](std::uint32_t pid, const std::vector<std::string>& leading,
                                 const fs::path&) {
            // A pid counts as our launch when its command line begins with the expected leading
            // arguments.
            auto it = argv.find(pid);
            return it != argv.end() && it->second.size() >= leading.size() &&
                   std::equal(leading.begin(), leading.end(), it->second.begin());
        };
        p.end_tree = [](std::uint32_t, std::optional<std::uint64_t>) { return false; };
        p.own_exe = [] { return fs::path("/opt/zarn/zarn"); };
        return p;
    }
};

class BootSpineTest : public testing::HomeTest {};

// The two ids are "spine-" and "touch-" followed by the given id, so "-x" gives "spine--x". The
// Spine is spawned from `own_exe` with the wrapper command and both ids, and the environment is
// passed through unchanged.
TEST_F(BootSpineTest, StartsTheSpineWithItsTwoIdsAndTheWholeEnvironment) {
    FakeLaunches procs;
    const EnvPairs env{{"PATH", "/bin"}, {"ZARN_SESSION_ID", "1-2"}, {"MIVO_HOME", "/h"}};
    const BootOutcome out = boot_spine("-x", procs.port(), env);
    ASSERT_EQ(out.status, BootStatus::Started) << out.detail;
    EXPECT_EQ(out.spine_id, "spine--x");
    EXPECT_EQ(out.touch_id, "touch--x");
    EXPECT_EQ(out.pid, 9001u);
    ASSERT_EQ(procs.spawned_args.size(), 1u);
    EXPECT_EQ(procs.spawned_exe[0], fs::path("/opt/zarn/zarn"));
    EXPECT_EQ(procs.spawned_args[0],
              (std::vector<std::string>{"_spine-wrapper", "--", "spine--x", "touch--x"}));
    EXPECT_EQ(procs.spawned_env[0], env);
}

TEST_F(BootSpineTest, RefusesAnIdThatCannotNameBothPerchesBeforeAnyEffect) {
    // Each of these ids fails. The prefixes are six characters, so 59 'a's would make 65-character
    // perch names, past the 64 the agent rule allows. The others hold a path separator, are empty,
    // or contain a space.
    for (const std::string& id :
         {std::string(59, 'a'), std::string("../x"), std::string(""), std::string("a b")}) {
        FakeLaunches procs;
        const BootOutcome out = boot_spine(id, procs.port(), {});
        EXPECT_EQ(out.status, BootStatus::InvalidId) << id;
        EXPECT_TRUE(procs.spawned_args.empty()) << id;
    }
    // Refusal happens before anything is written, so not even the zarnery directory exists.
    EXPECT_FALSE(fs::exists(home() / "zarnery"));
    FakeLaunches procs;
    // 58 'a's plus the six-character prefix make 64 characters, which is allowed.
    EXPECT_EQ(boot_spine(std::string(58, 'a'), procs.port(), {}).status, BootStatus::Started);
}

TEST_F(BootSpineTest, ARunningSpineIsLeftAloneButAReusedPidIsNoSpine) {
    // The record names this test process, which is alive; whether it counts as the Spine is the
    // launch check's answer.
    const auto me = static_cast<std::uint32_t>(platform::current_pid());
    fs::create_directories(perch_dir("spine-x"));
    write_file(ready_file("spine-x"), "");
    write_file(info_file("spine-x"), InfoJson::create("spine-x", "listen", me, "1-2",
                                                      PerchState::Spine, std::nullopt, std::nullopt)
                                         .to_json());

    FakeLaunches running;
    // This command line matches the wrapper launch for "spine-x" and "touch-x", so the recorded
    // Spine counts as running and nothing is spawned.
    running.argv[me] = {"_spine-wrapper", "--", "spine-x", "touch-x"};
    const BootOutcome kept = boot_spine("x", running.port(), {});
    EXPECT_EQ(kept.status, BootStatus::AlreadyRunning);
    EXPECT_EQ(kept.pid, me);
    EXPECT_TRUE(running.spawned_args.empty());

    // A different command, or a wrapper for other ids, under the same pid means the pid was
    // reused, so a new Spine is started.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"poll", "spine-x", "listen"},
          std::vector<std::string>{"_spine-wrapper", "--", "spine-y", "touch-y"}}) {
        FakeLaunches reused;
        reused.argv[me] = argv;
        EXPECT_EQ(boot_spine("x", reused.port(), {}).status, BootStatus::Started) << argv[0];
        EXPECT_EQ(reused.spawned_args.size(), 1u);
    }
}

}  // namespace boot_spine_test
}  // namespace zarn
