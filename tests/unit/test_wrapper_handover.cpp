// The wrapper's hand-over to a newer version and a successor's take-over, with every process
// effect scripted: what the successor is started with, what it finds on disk, and which saved
// states a successor refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include "common/home/handoff.h"
#include "common/home/wrapper_state.h"
#include "common/home/zarnery.h"
#include "common/live/live_start.h"
#include "common/live/psyche_wrapper.h"
#include "common/live/wrapper_pid_file.h"
#include "live/wrapper/state.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "support/scripted_wrapper_ports.h"
#include "support/test_env.h"

namespace zarn {
namespace wrapper_handover_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

const std::string UUID = "0f8e2d3c-1b2a-4c5d-8e9f-0a1b2c3d4e5f";

// Thrown by the exit port: a real exit never returns to the caller either.
struct Exited {
    int code;
};

struct Spawned {
    fs::path exe;
    std::vector<std::string> args;
    EnvPairs env;
    std::optional<WrapperHandoffState> state_on_disk;  // what the successor would find
};

class WrapperHandover : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        fs::create_directories(perch_dir("t-psyche"));
        write_file(ready_file("t-psyche"), "");
        fs::create_directories(perch_dir("t"));
        write_file(ready_file("t"), "");
    }

    WrapperPorts ports() {
        WrapperPorts p = production_wrapper_ports();
        auto& cl = testing::script_client(p);
        auto& pr = testing::script_processes(p);
        auto& ck = testing::script_clock(p);
        auto& ms = testing::script_messaging(p);
        pr.on_capture = [this](const fs::path&, const std::vector<std::string>&,
                               const EnvPairs&) -> Result<CapturedOutput> {
            if (polls.empty()) {
                fs::remove(ready_file("t-psyche"));
                return CapturedOutput{"", "", 1};
            }
            auto next = polls.front();
            polls.pop_front();
            return next;
        };
        cl.on_run = [this](const ClientCall& call) {
            calls.push_back(call);
            ClientRun run;
            run.started = true;
            run.exit_code = 0;
            run.out = R"({"type":"result","is_error":false,"result":"ok"})";
            return run;
        };
        ms.on_deliver = [](std::string_view, std::string_view, std::string_view) {};
        pr.on_spawn_detached = [this](const fs::path& exe, const std::vector<std::string>& args,
                                      const EnvPairs& env) -> Result<std::uint32_t> {
            auto probe = platform::FileLock::try_acquire(psyche_wrapper_lock_file("t"));
            lock_at_spawn.push_back(probe.ok()                           ? "free"
                                    : probe.kind() == ErrorKind::Refused ? "held"
                                                                         : "error");
            Spawned s{exe, args, env, std::nullopt};
            if (auto text = read_file(perch_dir("t-psyche") / WRAPPER_STATE_FILE); !text.empty()) {
                if (auto st = WrapperHandoffState::from_json(text)) s.state_on_disk = *st;
            }
            spawned.push_back(s);
            if (at_spawn) at_spawn();
            if (!spawn_ok) return make_error(ErrorKind::Io, "no such file");
            return 5151u;
        };
        ck.on_sleep = [](std::chrono::milliseconds) {};
        ck.on_now = [this] { return clock; };
        pr.on_environment = [this] { return env; };
        pr.on_handoff_target = [this]() { return target; };
        pr.on_exit_process = [this](int code) {
            exits.push_back(code);
            throw Exited{code};
        };
        cl.on_version_memory = [](const std::string&, std::uint32_t) {};
        pr.on_process_alive = [](std::uint32_t) { return true; };
        p.fire_echo_commune_if_due = [](const CadenceTurn&) {};
        p.wrappers = wrappers_seen();
        return p;
    }

    // How a wrapper of `t` is seen running: the successor (5151) from `successor_shows` on, and
    // the wrappers a start spawns (from 6000) at once. The old wrapper (1111) has gone.
    ProcessPort wrappers_seen() {
        ProcessPort port;
        port.alive = [this](std::uint32_t pid) {
            return (pid == 5151 && !successor_dies) || pid >= 6000;
        };
        port.is_own_launch = [this](std::uint32_t pid, const std::vector<std::string>& leading,
                                    const fs::path&) {
            if (leading.size() != 3 || leading[2] != "t") return false;
            if (pid >= 6000) return true;
            return pid == 5151 && std::chrono::steady_clock::now() >= successor_shows;
        };
        port.spawn_detached = [this](const fs::path&, const std::vector<std::string>&,
                                     const EnvPairs&) -> Result<std::uint32_t> {
            return next_started++;
        };
        port.end_tree = [](std::uint32_t, std::optional<std::uint64_t>) { return true; };
        port.own_exe = [] { return fs::path("/opt/zarn"); };
        // Pids of this table are no real processes; no start time vouches for any of them.
        port.start_time = [](std::uint32_t) { return std::optional<std::uint64_t>(); };
        return port;
    }

    WrapperState make() {
        auto s = WrapperState::make("t", 60, 4, "t-psyche-4-09-30", ports());
        s.exe = "/opt/zarn";
        return s;
    }

    // Runs the loop; true when it ended by the exit port rather than by returning.
    bool run_to_exit(WrapperState& s) {
        try {
            s.run();
        } catch (const Exited&) {
            return true;
        }
        return false;
    }

    fs::path state_file() const { return perch_dir("t-psyche") / WRAPPER_STATE_FILE; }
    std::string log() const { return read_file(perch_dir("t-psyche") / "wrapper.log"); }
    bool logged(const std::string& line) const { return log().find(line) != std::string::npos; }
    // Where `first` stands before `second` in the log.
    bool logged_in_order(const std::string& first, const std::string& second) const {
        const auto text = log();
        const auto a = text.find(first);
        return a != std::string::npos && text.find(second, a) != std::string::npos;
    }

    std::deque<CapturedOutput> polls;
    std::vector<ClientCall> calls;
    std::vector<Spawned> spawned;
    std::vector<int> exits;
    std::optional<fs::path> target;
    std::vector<std::string> lock_at_spawn;  // the agent's wrapper lock as each spawn found it
    bool spawn_ok = true;
    std::chrono::steady_clock::time_point successor_shows{};  // from the start: at once
    bool successor_dies = false;  // the successor has ended before a look could find it
    std::uint32_t next_started = 6000;
    std::function<void()> at_spawn;  // run inside the successor's spawn
    EnvPairs env{{"PATH", "/bin"}, {"mivo_wrapper_handoff", "0"}, {"LANG", "C.UTF-8"}};
    std::chrono::steady_clock::time_point clock{std::chrono::hours(1000)};
};

TEST_F(WrapperHandover, SuccessorGetsTheConfiguredPeriodOneMarkAndTheSavedStateFirst) {
    target = fs::path("/new/zarn");
    ASSERT_TRUE(write_wrapper_pid("t", 1111));
    auto s = make();
    s.session_uuid = UUID;
    s.next_pulse_override = 7;  // pending: never handed on
    s.last_fresh_launch = clock - 3600s;
    s.hydrated_from_handoff = true;  // skip the session launch; the hand-over is what is tested
    const auto before = now_unix();
    ASSERT_TRUE(run_to_exit(s));

    ASSERT_EQ(spawned.size(), 1u);
    const auto& child = spawned[0];
    EXPECT_EQ(child.exe, fs::path("/new/zarn"));
    EXPECT_EQ(child.args, psyche_wrapper_args("t", 60, 4, "t-psyche-4-09-30"));
    // The mark once, whatever spelling the old environment held; everything else unchanged.
    EnvPairs rest;
    int marks = 0;
    for (const auto& [k, v] : child.env) {
        if (env_key_eq(k, WRAPPER_HANDOFF_ENV)) {
            ++marks;
            EXPECT_EQ(k, WRAPPER_HANDOFF_ENV);
            EXPECT_EQ(v, "1");
        } else {
            rest.emplace_back(k, v);
        }
    }
    EXPECT_EQ(marks, 1);
    EXPECT_EQ(rest, (EnvPairs{{"PATH", "/bin"}, {"LANG", "C.UTF-8"}}));

    // The state was on disk when the successor started, with the last launch an hour back.
    ASSERT_TRUE(child.state_on_disk);
    EXPECT_EQ(child.state_on_disk->session_uuid, UUID);
    EXPECT_EQ(child.state_on_disk->gen, 4u);
    EXPECT_GE(child.state_on_disk->last_fresh_launch_epoch, before - 3600 - 1);
    EXPECT_LE(child.state_on_disk->last_fresh_launch_epoch, now_unix() - 3600 + 1);

    EXPECT_EQ(exits, std::vector<int>{0});
    const auto pid = read_wrapper_pid("t");
    EXPECT_EQ(pid.state, PidFileState::Pid);
    EXPECT_EQ(pid.pid, 5151u);
    // No cleanup: both perches stay as they were.
    EXPECT_TRUE(fs::exists(ready_file("t-psyche")));
    EXPECT_TRUE(fs::exists(ready_file("t")));
    EXPECT_TRUE(logged_in_order("HANDOFF wrapper: new target=/new/zarn",
                                "HANDOFF wrapper: new pid=5151, exiting"));
    EXPECT_FALSE(logged("continuing as self"));
}

// The successor is spawned and named under the agent's lock, which is free again when the old
// wrapper leaves; a pid file that cannot name the successor is removed rather than left naming
// the old wrapper, which would send the successor away as a second one.
TEST_F(WrapperHandover, SuccessorIsSpawnedAndNamedUnderTheAgentsLock) {
    struct Case {
        std::string name;
        bool pid_file_writable;
        PidFileState after;
    };
    for (const auto& c : {Case{"written", true, PidFileState::Pid},
                          Case{"unwritable", false, PidFileState::None}}) {
        SCOPED_TRACE(c.name);
        lock_at_spawn.clear();
        std::error_code ec;
        fs::remove(psyche_wrapper_pid_file("t"), ec);
        if (c.pid_file_writable) {
            ASSERT_TRUE(write_wrapper_pid("t", 1111));
        } else {
            fs::create_directories(psyche_wrapper_pid_file("t"));  // an empty folder in its place
        }
        target = fs::path("/new/zarn");
        auto s = make();
        s.session_uuid = UUID;
        s.hydrated_from_handoff = true;
        ASSERT_TRUE(run_to_exit(s));
        EXPECT_EQ(lock_at_spawn, std::vector<std::string>{"held"});
        EXPECT_TRUE(platform::FileLock::try_acquire(psyche_wrapper_lock_file("t")).ok());
        const auto pid = read_wrapper_pid("t");
        EXPECT_EQ(pid.state, c.after);
        EXPECT_EQ(pid.pid, c.after == PidFileState::Pid ? 5151u : 0u);
    }
    EXPECT_TRUE(logged("HANDOFF wrapper: failed to update pid file "));
}

// A `live start` of the agent that comes while the hand-over is under way: the successor's
// launch does not show at once (a process still inside exec), and a start that looked then
// would take the agent for stopped, start a second wrapper and throw the saved session away,
// and the successor would find that one named and end. Held until the successor shows, the
// lock makes the start find the successor running instead.
TEST_F(WrapperHandover, AStartDuringTheHandOverFindsTheSuccessorAndLeavesItsSession) {
    ASSERT_TRUE(write_wrapper_pid("t", 1111));
    target = fs::path("/new/zarn");
    // A start records the agent in the project it runs in.
    fs::create_directories(tmp() / "project");
    fs::current_path(tmp() / "project");
    // Long enough that a start let in at the spawn looks well before the successor shows.
    const auto launch_time = std::chrono::milliseconds(1500);
    testing::StartGate gate(2);
    at_spawn = [&] {
        successor_shows = std::chrono::steady_clock::now() + launch_time;
        gate.arrive_and_wait();
    };
    StartContext start_ctx;
    start_ctx.processes = wrappers_seen();
    start_ctx.caller_env = {{"PATH", "/bin"}};
    std::optional<StartOutcome> start;
    std::thread starter([&] {
        gate.arrive_and_wait();
        start = start_psyche({"t", 600, BumpKind::Start}, start_ctx);
    });
    auto s = make();
    s.session_uuid = UUID;
    s.hydrated_from_handoff = true;
    const bool exited = run_to_exit(s);
    starter.join();
    ASSERT_TRUE(exited);
    ASSERT_TRUE(start.has_value());

    // One wrapper named, the successor; the start added none.
    EXPECT_EQ(start->status, StartStatus::AlreadyRunning);
    EXPECT_EQ(start->pid, 5151u);
    EXPECT_EQ(next_started, 6000u) << "the start spawned a wrapper of its own";
    EXPECT_EQ(read_wrapper_pid("t").pid, 5151u);
    // The successor, once it runs, finds itself named and takes up the saved session.
    const auto place = take_wrapper_slot("t", 5151, wrappers_seen(), std::chrono::seconds(5));
    EXPECT_EQ(place.slot, WrapperSlot::Named);
    const auto saved = read_file(state_file());
    EXPECT_NE(saved.find(UUID), std::string::npos) << "the saved session is gone";
    EXPECT_TRUE(fs::exists(ready_file("t-psyche")));
}

TEST_F(WrapperHandover, FailedSpawnKeepsTheStateAndGoesOnAsSelf) {
    target = fs::path("/new/zarn");
    spawn_ok = false;
    ASSERT_TRUE(write_wrapper_pid("t", 1111));
    auto s = make();
    s.session_uuid = UUID;
    s.hydrated_from_handoff = true;
    EXPECT_FALSE(run_to_exit(s));
    EXPECT_TRUE(exits.empty());
    EXPECT_TRUE(fs::exists(state_file()));
    EXPECT_EQ(read_wrapper_pid("t").pid, 1111u);
    EXPECT_TRUE(logged_in_order("HANDOFF wrapper: spawn_detached returned err",
                                "HANDOFF wrapper: spawn failed, continuing as self"));
    // It went on to its inner poll (which ended the scripted run).
    EXPECT_TRUE(logged("ready file exists: true"));
}

// A newer build that passed its version check but dies at its start must not take the agent's
// wrapper with it, whether it died before any look found it or a look caught it in its moment:
// the old wrapper names itself again, start record and all, under the agent's lock, and goes on
// to its poll. A successor that lives on is left to serve, as in the tests above.
TEST_F(WrapperHandover, ASuccessorThatDiesAtItsStartLeavesTheOldWrapperNamed) {
    struct Case {
        std::string name;
        bool shows;  // a look finds it before it ends
    };
    const auto own = static_cast<std::uint32_t>(platform::current_pid());
    for (const auto& c : {Case{"ended before any look", false}, Case{"seen, then ended", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove(perch_dir("t-psyche") / "wrapper.log");
        write_file(ready_file("t-psyche"), "");
        spawned.clear();
        lock_at_spawn.clear();
        target = fs::path("/new/zarn");
        successor_dies = true;
        successor_shows = c.shows ? std::chrono::steady_clock::time_point{}
                                  : std::chrono::steady_clock::time_point::max();
        ASSERT_TRUE(write_wrapper_pid("t", 1111));
        auto p = ports();
        auto poll = p.processes;
        std::optional<PidFileRead> named_at_poll;
        testing::script_processes(p).on_capture =
            [&, poll](const fs::path& e, const std::vector<std::string>& a, const EnvPairs& v) {
                if (!named_at_poll) named_at_poll = read_wrapper_pid("t");
                return poll->capture(e, a, v);
            };
        auto s = WrapperState::make("t", 60, 4, "t-psyche-4-09-30", p);
        s.exe = "/opt/zarn";
        s.session_uuid = UUID;
        s.hydrated_from_handoff = true;
        EXPECT_FALSE(run_to_exit(s));
        EXPECT_TRUE(exits.empty());
        ASSERT_EQ(spawned.size(), 1u);
        EXPECT_EQ(lock_at_spawn, std::vector<std::string>{"held"});
        ASSERT_TRUE(named_at_poll.has_value()) << log();
        EXPECT_EQ(named_at_poll->state, PidFileState::Pid);
        EXPECT_EQ(named_at_poll->pid, own);
        EXPECT_EQ(read_wrapper_pid("t").pid, own);
        EXPECT_TRUE(recorded_wrapper_start("t", own).has_value());
        EXPECT_EQ(recorded_wrapper_start("t", own), platform::process_start_time(own));
        EXPECT_TRUE(platform::FileLock::try_acquire(psyche_wrapper_lock_file("t")).ok());
        EXPECT_TRUE(logged_in_order("HANDOFF wrapper: successor pid=5151 ended at its start",
                                    "HANDOFF wrapper: pid file names this wrapper again"))
            << log();
        EXPECT_FALSE(logged("new pid=5151, exiting")) << log();
        EXPECT_TRUE(logged("ready file exists: true"));
    }

    // Seen, then ended once the lock was let go, while a start named a wrapper of its own: that
    // one is left to serve.
    fs::remove(perch_dir("t-psyche") / "wrapper.log");
    write_file(ready_file("t-psyche"), "");
    ASSERT_TRUE(write_wrapper_pid("t", 1111));
    successor_shows = std::chrono::steady_clock::time_point{};
    successor_dies = false;
    auto p = ports();
    testing::script_clock(p).on_sleep = [this](std::chrono::milliseconds) {
        if (successor_dies) return;
        ASSERT_TRUE(write_wrapper_pid("t", 6001));
        successor_dies = true;
    };
    auto w = WrapperState::make("t", 60, 4, "t-psyche-4-09-30", p);
    w.exe = "/opt/zarn";
    w.session_uuid = UUID;
    w.hydrated_from_handoff = true;
    EXPECT_TRUE(run_to_exit(w));
    EXPECT_EQ(read_wrapper_pid("t").pid, 6001u);
    EXPECT_TRUE(logged_in_order("HANDOFF wrapper: successor pid=5151 ended at its start",
                                "HANDOFF wrapper: new pid=5151, exiting"))
        << log();
}

TEST_F(WrapperHandover, DeferredPollHandsOverWithATargetAndCountsABlankWithout) {
    // With a target: the poll defers, the wrapper asks again and hands over at step 8.
    polls = {CapturedOutput{"", "HANDOFF_DEFER: t-psyche", 2}};
    {
        // No target at the top of the turn; it appears while the poll runs.
        auto p = ports();
        int asked = 0;
        testing::script_processes(p).on_handoff_target = [&]() -> std::optional<fs::path> {
            return ++asked == 1 ? std::nullopt : std::optional<fs::path>("/new/zarn");
        };
        auto w = WrapperState::make("t", 60, 4, "t-psyche-4-09-30", p);
        w.session_uuid = UUID;
        w.hydrated_from_handoff = true;
        ASSERT_TRUE(run_to_exit(w));
        ASSERT_EQ(spawned.size(), 1u);
        EXPECT_TRUE(spawned[0].state_on_disk);
        EXPECT_TRUE(
            logged_in_order("poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff",
                            "HANDOFF wrapper (from defer): target=/new/zarn"));
        EXPECT_FALSE(logged("HANDOFF wrapper: new target"));
    }
    // Without one: the race line, and the blank output is counted.
    fs::remove(perch_dir("t-psyche") / "wrapper.log");
    spawned.clear();
    exits.clear();
    target.reset();
    write_file(ready_file("t-psyche"), "");
    polls = {CapturedOutput{"", "HANDOFF_DEFER: t-psyche", 2}, CapturedOutput{"", "", 0},
             CapturedOutput{"", "", 0}, CapturedOutput{"PULSE_TRIGGER\n", "", 0}};
    auto s = make();
    s.session_uuid = UUID;
    s.hydrated_from_handoff = true;
    EXPECT_FALSE(run_to_exit(s));
    EXPECT_TRUE(spawned.empty());
    EXPECT_TRUE(logged_in_order(
        "HANDOFF wrapper (from defer): handoff_available now None — race? continuing",
        "poll returned empty stdout (consecutive_empty=1/3"));
    EXPECT_TRUE(logged("too many times in a row"));
    EXPECT_EQ(polls.size(), 1u);  // the pulse after the third blank was never polled
}

// What a start finds, and what it makes of it.
TEST_F(WrapperHandover, HydrationTable) {
    const auto now = now_unix();
    struct Case {
        std::string name;
        std::optional<std::string> mark;  // MIVO_WRAPPER_HANDOFF
        std::optional<std::string> file;  // wrapper-state.json
        bool hydrated;
        std::int64_t expected_age_s;  // of last_fresh_launch, when hydrated
        std::string line;             // a log line the start writes, or ""
        // How the environment spells the mark's name (Windows names ignore case).
        std::string mark_name = WRAPPER_HANDOFF_ENV;
    };
    auto state = [](std::string uuid, std::uint32_t gen, std::int64_t epoch) {
        return WrapperHandoffState{std::move(uuid), gen, epoch}.to_json();
    };
    const std::vector<Case> cases = {
        {"cold start with a file", std::nullopt, state(UUID, 9, now - 100), false, 0,
         "cold start: removed an unused wrapper-state.json"},
        {"mark not 1", "0", state(UUID, 9, now - 100), false, 0, "cold start: removed"},
        {"good file", "1", state(UUID, 9, now - 100), true, 100, ""},
        {"malformed", "1", "{\"session_uuid\": \"" + UUID + "\", \"gen\": ", false, 0,
         "HANDOFF: wrapper-state.json unreadable, starting cold"},
        {"option as uuid", "1", state("--dangerously-skip-permissions", 9, now - 100), false, 0,
         "session_uuid is not a UUID"},
        {"future epoch", "1", state(UUID, 9, now + 1'000'000), true, 0, ""},
        {"lowest epoch", "1", state(UUID, 9, std::numeric_limits<std::int64_t>::min()), true, 0,
         ""},
        {"highest epoch", "1", state(UUID, 9, std::numeric_limits<std::int64_t>::max()), true, 0,
         ""},
        {"mark without file", "1", std::nullopt, false, 0, ""},
        {"mark in other case", "1", state(UUID, 9, now - 100), true, 100, "",
         "Mivo_Wrapper_Handoff"},
        {"another name", "1", state(UUID, 9, now - 100), false, 0, "cold start: removed",
         "MIVO_WRAPPER_HANDOFF_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(perch_dir("t-psyche") / "wrapper.log");
        env = {{"PATH", "/bin"}};
        if (c.mark) env.emplace_back(c.mark_name, *c.mark);
        if (c.file) write_file(state_file(), *c.file);
        auto s = make();
        EXPECT_FALSE(fs::exists(state_file()));  // read or not, never used twice
        EXPECT_EQ(s.hydrated_from_handoff, c.hydrated);
        if (c.hydrated) {
            EXPECT_EQ(s.session_uuid, UUID);
            EXPECT_EQ(s.gen, 9u);
            const auto age =
                std::chrono::duration_cast<std::chrono::seconds>(clock - s.last_fresh_launch)
                    .count();
            EXPECT_NEAR(static_cast<double>(age), static_cast<double>(c.expected_age_s), 2.0);
        } else {
            EXPECT_EQ(s.session_uuid, "");
            EXPECT_EQ(s.gen, 4u);
            EXPECT_EQ(s.last_fresh_launch, clock);
        }
        if (!c.line.empty()) {
            EXPECT_TRUE(logged(c.line)) << log();
        }
    }
}

TEST_F(WrapperHandover, HydratedSuccessorSkipsTheLaunchAndRefreshesFromTheSavedEpoch) {
    // The predecessor launched its session 50 s short of a day ago.
    write_file(state_file(), WrapperHandoffState{UUID, 9, now_unix() - 86400 + 50}.to_json());
    env.emplace_back(WRAPPER_HANDOFF_ENV, "1");
    polls = {CapturedOutput{"PULSE_TRIGGER\n", "", 0}, CapturedOutput{"PULSE_TRIGGER\n", "", 0}};
    auto p = ports();
    auto poll = p.processes;
    // Each poll takes a minute, so the second turn is past the day.
    testing::script_processes(p).on_capture =
        [&, poll](const fs::path& e, const std::vector<std::string>& a, const EnvPairs& v) {
            clock += 60s;
            return poll->capture(e, a, v);
        };
    auto s = WrapperState::make("t", 60, 4, "t-psyche-4-09-30", p);
    s.exe = "/opt/zarn";
    s.run();
    EXPECT_TRUE(
        logged_in_order("wrapper started gen=9 session=t-psyche-4-09-30 handoff_hydrated=true",
                        "HANDOFF: skipping init_session, rehydrated from wrapper-state.json"))
        << log();
    ASSERT_GE(calls.size(), 2u);
    // The first client call resumes the saved session rather than launching one.
    const auto& first = calls[0].args;
    const auto resume = std::find(first.begin(), first.end(), "--resume");
    ASSERT_NE(resume, first.end());
    ASSERT_NE(resume + 1, first.end());
    EXPECT_EQ(*(resume + 1), UUID);
    // The day runs out during the first poll, so the refresh comes at the second turn, not before.
    const auto text = log();
    const auto refresh =
        text.find("24h daily refresh: starting fresh session (re-injecting psyche.md)");
    ASSERT_NE(refresh, std::string::npos);
    EXPECT_GT(refresh, text.find("poll iteration 2 starting"));
}

}  // namespace wrapper_handover_test
}  // namespace zarn
