#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "cli/parser.h"
#include "common/home/agent_ids.h"
#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/live/live_perches.h"
#include "common/live/live_start.h"
#include "common/live/wrapper_pid_file.h"
#include "common/session/recorded_start.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "support/test_env.h"

namespace zarn {
namespace live_start_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Processes as the start and stop logic sees them, with nothing started for real: the running
// executable is the test binary, and starting it as a wrapper would run the whole suite again.
struct FakeProcesses {
    struct Spawn {
        fs::path exe;
        std::vector<std::string> args;
        EnvPairs env;
    };
    std::vector<Spawn> spawns;
    std::vector<std::uint32_t> ended;
    std::set<std::uint32_t> alive;
    std::set<std::uint32_t> ours;        // pids that are this agent's launched wrapper
    std::set<std::uint32_t> unkillable;  // end_tree leaves these running
    std::uint32_t next_pid = 4242;
    bool spawn_fails = false;
    std::vector<std::string>* journal = nullptr;

    ProcessPort port() {
        ProcessPort p;
        p.spawn_detached = [this](const fs::path& exe, const std::vector<std::string>& args,
                                  const EnvPairs& env) -> Result<std::uint32_t> {
            if (journal) journal->push_back("spawn");
            if (spawn_fails) return make_error(ErrorKind::Io, "no more processes");
            spawns.push_back({exe, args, env});
            const auto pid = next_pid++;
            alive.insert(pid);
            ours.insert(pid);
            return pid;
        };
        p.end_tree = [this](std::uint32_t pid, std::optional<std::uint64_t>) {
            ended.push_back(pid);
            if (!unkillable.count(pid)) alive.erase(pid);
            return true;
        };
        p.alive = [this](std::uint32_t pid) { return alive.count(pid) > 0; };
        p.is_own_launch = [this](std::uint32_t pid, const std::vector<std::string>& leading,
                                 const fs::path&) {
            return alive.count(pid) && ours.count(pid) && leading.size() == 3 &&
                   leading[0] == "_psyche-wrapper" && leading[1] == "--";
        };
        p.own_exe = [] { return fs::path("/opt/zarn/zarn"); };
        p.stop_wait = std::chrono::milliseconds(200);
        p.stop_step = std::chrono::milliseconds(5);
        return p;
    }
};

class LiveStart : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        project_ = tmp() / "project";
        fs::create_directories(project_);
        fs::current_path(project_);
    }

    StartContext context() {
        StartContext ctx;
        ctx.processes = procs.port();
        ctx.caller_env = {{"PATH", "/usr/bin"},
                          {"MIVO_HOME", platform::path_to_utf8(home())},
                          {"MIVO_WRAPPER_HANDOFF", "1"},
                          {"ZARN_SESSION_ID", "11111111-2222-3333-4444-555555555555"},
                          {"Zarn_Session_Id", "other-spelling"}};
        ctx.local_hour = 9;
        ctx.local_minute = 5;
        ctx.memory.fold_pending = [this](const std::string& id) {
            journal.push_back("fold " + id);
        };
        return ctx;
    }

    StartOutcome run(const std::string& id, std::optional<std::uint64_t> period = std::nullopt,
                     BumpKind kind = BumpKind::Start) {
        return start_psyche({id, period, kind}, context());
    }

    std::optional<InfoJson> record(const std::string& id) {
        auto r = read_info_json(info_file(id));
        if (!r) return std::nullopt;
        return *r;
    }

    bool ready(const std::string& id) { return fs::exists(ready_file(id)); }

    FakeProcesses procs;
    std::vector<std::string> journal;
    fs::path project_;
};

// The wrapper's command line must read back as the same four values, whatever the id looks
// like: "--" keeps an id that begins with '-' (even "--help") a positional.
TEST_F(LiveStart, WrapperCommandLineParsesBackForAnyId) {
    for (const std::string id : {"t", "-x", "--help"}) {
        procs.journal = &journal;
        const auto out = run(id, 7);
        ASSERT_EQ(out.status, StartStatus::Started) << id << " " << out.detail;
        const auto& spawn = procs.spawns.back();
        EXPECT_EQ(spawn.exe, fs::path("/opt/zarn/zarn"));
        std::vector<std::string> argv{"zarn"};
        argv.insert(argv.end(), spawn.args.begin(), spawn.args.end());
        const auto parsed = cli::parse_cli(argv);
        const auto* cli_rec = std::get_if<cli::Cli>(&parsed);
        ASSERT_NE(cli_rec, nullptr) << id;
        ASSERT_TRUE(cli_rec->command.has_value());
        const auto* wrapper = std::get_if<cli::PsycheWrapper>(&*cli_rec->command);
        ASSERT_NE(wrapper, nullptr) << id;
        EXPECT_EQ(wrapper->self_id, id);
        EXPECT_EQ(wrapper->period, 7u);
        EXPECT_EQ(wrapper->gen, 0u);
        EXPECT_EQ(wrapper->session_name, id + "-psyche-0-09-05");
    }
}

TEST_F(LiveStart, ColdStartLeavesBothPerchesThePidFileAndAClearedEnvironment) {
    // A hand-over state left by an earlier wrapper must not be taken up by a cold start.
    fs::create_directories(perch_dir("t-psyche"));
    write_file(perch_dir("t-psyche") / "wrapper-state.json", "{}");
    procs.journal = &journal;

    const auto out = run("t");
    ASSERT_EQ(out.status, StartStatus::Started) << out.detail;
    EXPECT_EQ(out.period, DEFAULT_PSYCHE_PERIOD);
    EXPECT_EQ(read_file(psyche_wrapper_pid_file("t")), std::to_string(out.pid));

    const auto self = record("t");
    ASSERT_TRUE(self);
    EXPECT_EQ(self->state, PerchState::Live);
    EXPECT_TRUE(ready("t"));
    EXPECT_TRUE(out.self_listener_missing);

    const auto psyche = record("t-psyche");
    ASSERT_TRUE(psyche);
    EXPECT_EQ(psyche->zarn_id, "t-psyche");
    EXPECT_EQ(psyche->state, PerchState::Psyche);
    EXPECT_EQ(psyche->pid, PidValue::text("BUSY"));
    EXPECT_TRUE(ready("t-psyche"));
    EXPECT_FALSE(fs::exists(perch_dir("t-psyche") / "wrapper-state.json"));

    const auto history = agent_ids::read_from(project_ / ".claude" / "LIVE_AGENT_IDS.json");
    EXPECT_EQ(history.last_used, "t");

    ASSERT_EQ(procs.spawns.size(), 1u);
    EnvPairs expected{{"PATH", "/usr/bin"}, {"MIVO_HOME", platform::path_to_utf8(home())}};
    EXPECT_EQ(procs.spawns[0].env, expected);
    // Pending drop files are folded in before the wrapper can read them.
    EXPECT_EQ(journal, (std::vector<std::string>{"fold t", "spawn"}));
}

TEST_F(LiveStart, GenerationComesFromTheStatusRecord) {
    auto ctx = context();
    ctx.memory.generation = [](const std::string&) { return std::optional<std::uint32_t>(4); };
    ASSERT_EQ(start_psyche({"t", 30, BumpKind::Start}, ctx).status, StartStatus::Started);
    const auto& args = procs.spawns.back().args;
    EXPECT_EQ(args, (std::vector<std::string>{"_psyche-wrapper", "--", "t", "30", "4",
                                              "t-psyche-4-09-05"}));
}

TEST_F(LiveStart, RefusedStartsWriteNothing) {
    struct Case {
        std::string id;
        std::optional<std::uint64_t> period;
        StartStatus status;
    };
    for (const auto& c : {Case{"bad/id", std::nullopt, StartStatus::InvalidId},
                          Case{"", std::nullopt, StartStatus::InvalidId},
                          Case{std::string(65, 'a'), std::nullopt, StartStatus::InvalidId},
                          Case{"t", 0, StartStatus::InvalidPeriod}}) {
        EXPECT_EQ(run(c.id, c.period).status, c.status) << c.id;
        for (auto kind : {BumpKind::Revive}) {
            EXPECT_EQ(run(c.id, c.period, kind).status, c.status) << c.id;
        }
    }
    EXPECT_TRUE(procs.spawns.empty());
    EXPECT_FALSE(fs::exists(home() / "zarnery" / "t"));
    EXPECT_FALSE(fs::exists(project_ / ".claude"));
}

TEST_F(LiveStart, SecondStartFindsTheRunningWrapperAndSpawnsNothing) {
    const auto first = run("t");
    ASSERT_EQ(first.status, StartStatus::Started);
    const auto second = run("t");
    EXPECT_EQ(second.status, StartStatus::AlreadyRunning);
    EXPECT_EQ(second.pid, first.pid);
    EXPECT_EQ(procs.spawns.size(), 1u);
    EXPECT_TRUE(procs.ended.empty());
    EXPECT_EQ(read_file(psyche_wrapper_pid_file("t")), std::to_string(first.pid));
}

// A wrapper spawned a moment ago may not show its launch yet (on Linux its command line is
// unreadable until exec is done); a start looking then would take it for none and spawn a second.
// The starter keeps the agent's lock until the look finds the new wrapper, or it has ended.
TEST_F(LiveStart, TheLockIsHeldUntilTheNewWrapperShowsItsLaunch) {
    struct Case {
        std::string name;
        int hidden_looks;  // looks at the new wrapper that do not see its launch
        bool dies;         // it ends while still hidden
        StartStatus second;
    };
    const std::vector<Case> cases = {
        {"shows at once", 0, false, StartStatus::AlreadyRunning},
        {"shows after a few looks", 4, false, StartStatus::AlreadyRunning},
        {"ends before it shows", 1000000, true, StartStatus::Started},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(zarnery_dir());
        forget_checked_folders();  // as a fresh process would after the folder went
        FakeProcesses fake;
        auto ctx = context();
        ctx.processes = fake.port();
        int looks = 0;
        std::vector<std::string> lock_at_look;
        const auto shows = ctx.processes.is_own_launch;
        ctx.processes.is_own_launch = [&](std::uint32_t pid, const std::vector<std::string>& lead,
                                          const fs::path& record) {
            auto probe = platform::FileLock::try_acquire(psyche_wrapper_lock_file("t"));
            lock_at_look.push_back(probe.ok() ? "free" : "held");
            if (looks++ < c.hidden_looks) {
                if (c.dies && looks > 2) fake.alive.erase(pid);
                return false;
            }
            return shows(pid, lead, record);
        };
        const auto first = start_psyche({"t", std::nullopt, BumpKind::Start}, ctx);
        ASSERT_EQ(first.status, StartStatus::Started);
        ASSERT_FALSE(lock_at_look.empty());
        EXPECT_EQ(std::count(lock_at_look.begin(), lock_at_look.end(), "held"),
                  static_cast<std::ptrdiff_t>(lock_at_look.size()));
        if (!c.dies) {
            EXPECT_EQ(looks, c.hidden_looks + 1);
        }
        // The next start finds it (or, gone, finds the way clear).
        ctx.processes.is_own_launch = shows;
        EXPECT_EQ(start_psyche({"t", std::nullopt, BumpKind::Start}, ctx).status, c.second);
    }
}

// Without the psyche's `ready` the running wrapper is already on its way out: it is finished off
// and one new wrapper takes its place.
TEST_F(LiveStart, StartReplacesAWrapperThatIsEnding) {
    const auto first = run("t");
    fs::remove(ready_file("t-psyche"));
    const auto second = run("t");
    ASSERT_EQ(second.status, StartStatus::Started);
    EXPECT_EQ(procs.ended, (std::vector<std::uint32_t>{first.pid}));
    EXPECT_EQ(read_file(psyche_wrapper_pid_file("t")), std::to_string(second.pid));
    EXPECT_TRUE(ready("t-psyche"));
}

TEST_F(LiveStart, ReviveEndsTheOldTreeAndRecordsTheNewOne) {
    const auto first = run("t");
    const auto revived = run("t", 60, BumpKind::Revive);
    ASSERT_EQ(revived.status, StartStatus::Started);
    EXPECT_NE(revived.pid, first.pid);
    EXPECT_EQ(procs.ended, (std::vector<std::uint32_t>{first.pid}));
    EXPECT_FALSE(procs.alive.count(first.pid));
    EXPECT_EQ(read_file(psyche_wrapper_pid_file("t")), std::to_string(revived.pid));
    EXPECT_TRUE(ready("t-psyche"));
}

TEST_F(LiveStart, ReviveStopsWhenTheOldTreeWillNotEnd) {
    const auto first = run("t");
    procs.unkillable.insert(first.pid);
    const auto revived = run("t", std::nullopt, BumpKind::Revive);
    EXPECT_EQ(revived.status, StartStatus::StopFailed);
    EXPECT_EQ(procs.spawns.size(), 1u);
    // Still recorded, so a later stop can find it.
    EXPECT_EQ(read_file(psyche_wrapper_pid_file("t")), std::to_string(first.pid));
}

// A pid file whose pid now belongs to some other process (another agent's listener, say) names
// no wrapper: the start goes ahead and ends nothing.
TEST_F(LiveStart, ReusedPidInThePidFileIsNeverTakenForTheWrapper) {
    fs::create_directories(home() / "zarnery");
    procs.alive.insert(777);  // alive, but not our launch
    ASSERT_TRUE(write_wrapper_pid("t", 777));
    for (auto kind : {BumpKind::Start, BumpKind::Revive}) {
        const auto out = run("t", std::nullopt, kind);
        ASSERT_EQ(out.status, StartStatus::Started);
        fs::remove(ready_file("t-psyche"));
        procs.alive.erase(out.pid);
        ASSERT_TRUE(write_wrapper_pid("t", 777));
    }
    EXPECT_TRUE(procs.ended.empty());
    EXPECT_EQ(procs.spawns.size(), 2u);
}

TEST_F(LiveStart, FailedSpawnLeavesNoPidFileAndNoReadyPsyche) {
    procs.spawn_fails = true;
    const auto out = run("t");
    EXPECT_EQ(out.status, StartStatus::SpawnFailed);
    EXPECT_NE(out.detail.find("no more processes"), std::string::npos);
    EXPECT_FALSE(fs::exists(psyche_wrapper_pid_file("t")));
    EXPECT_FALSE(ready("t-psyche"));
}

// A wrapper that no pid file names could never be stopped, and the next start would add a
// second one: it is ended at once.
TEST_F(LiveStart, UnrecordableWrapperIsEnded) {
    fs::create_directories(psyche_wrapper_pid_file("t"));  // a folder where the file goes
    const auto out = run("t");
    EXPECT_EQ(out.status, StartStatus::PidFileFailed);
    ASSERT_EQ(procs.spawns.size(), 1u);
    EXPECT_EQ(procs.ended, (std::vector<std::uint32_t>{out.pid}));
    EXPECT_FALSE(ready("t-psyche"));
}

// Self's perch is made to count as alive for the wrapper's orphan check, without ever disturbing
// a running listener or a record this version cannot read.
TEST_F(LiveStart, SelfPerchIsRegisteredWithoutDisturbingWhatRuns) {
    const std::uint32_t dead = 999999999;
    const std::uint32_t living = static_cast<std::uint32_t>(platform::current_pid());
    struct Case {
        std::string name;
        std::optional<std::string> record;  // nullopt: no record at all
        StartStatus status;
        bool listener;
        // The start recorded beside the record for `living` as its Claude Code process, off by
        // this much from its true one; nothing: no side file.
        std::optional<std::uint64_t> reading_off = std::nullopt;
    };
    auto rec = [](PidValue pid, std::optional<std::uint32_t> parent) {
        auto info = InfoJson::create("t", "listen", 1, "12-34", PerchState::Listener, parent,
                                     std::string("/p"));
        info.pid = pid;
        return info.to_json();
    };
    const std::vector<Case> cases{
        {"none", std::nullopt, StartStatus::Started, false},
        {"dead parent", rec(PidValue::text("BUSY"), dead), StartStatus::Started, false},
        {"running listener", rec(PidValue::numeric(living), living), StartStatus::Started, true},
        // Self's session ended and a younger process holds its Claude Code pid.
        {"a younger process on parent_pid", rec(PidValue::text("BUSY"), living),
         StartStatus::Started, false, 1},
        {"dead listener", rec(PidValue::numeric(dead), std::nullopt), StartStatus::Started, false},
        {"unreadable", std::string("{not json"), StartStatus::SelfPerchUnreadable, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home());
        procs = FakeProcesses{};
        fs::create_directories(perch_dir("t"));
        if (c.record) write_file(info_file("t"), *c.record);
        if (c.reading_off) {
            write_start_record(client_start_file(perch_dir("t")), living,
                               *platform::process_start_time(living) + *c.reading_off);
        }
        const auto out = run("t");
        ASSERT_EQ(out.status, c.status);
        if (c.status == StartStatus::SelfPerchUnreadable) {
            EXPECT_EQ(read_file(info_file("t")), *c.record);
            EXPECT_TRUE(procs.spawns.empty());
            EXPECT_FALSE(ready("t"));
            continue;
        }
        EXPECT_EQ(out.self_listener_missing, !c.listener);
        const auto self = record("t");
        ASSERT_TRUE(self);
        EXPECT_EQ(self->state, PerchState::Live);
        EXPECT_TRUE(ready("t"));
        if (self->parent_pid) {
            EXPECT_NE(*self->parent_pid, dead);
            // Whatever it names now is the recorded process, its start beside the record.
            EXPECT_EQ(recorded_client(perch_dir("t"), *self), RecordedClient::Running);
        }
        if (c.reading_off) {
            EXPECT_NE(self->parent_pid, living);
        }
        if (c.listener) {
            EXPECT_EQ(self->pid, PidValue::numeric(living));
            EXPECT_EQ(self->parent_pid, living);
            EXPECT_EQ(self->session_id, "12-34");
        } else {
            EXPECT_EQ(self->pid, PidValue::text("BUSY"));
        }
    }
}

TEST(WrapperPidFile, OnlyDecimalDigitsThatFitNameAPid) {
    struct Case {
        std::string text;
        PidFileState state;
        std::uint32_t pid;
    };
    for (const auto& c :
         {Case{"123", PidFileState::Pid, 123}, Case{"0042", PidFileState::Pid, 42},
          Case{"4294967295", PidFileState::Pid, 4294967295u},
          Case{"4294967296", PidFileState::Unknown, 0},
          Case{"99999999999", PidFileState::Unknown, 0}, Case{"", PidFileState::Unknown, 0},
          Case{"12\n", PidFileState::Unknown, 0}, Case{" 12", PidFileState::Unknown, 0},
          Case{"-1", PidFileState::Unknown, 0}, Case{"12a", PidFileState::Unknown, 0}}) {
        const auto r = parse_wrapper_pid(c.text);
        EXPECT_EQ(r.state, c.state) << c.text;
        EXPECT_EQ(r.pid, c.pid) << c.text;
    }
}

class PidFileOnDisk : public testing::HomeTest {};

TEST_F(PidFileOnDisk, MissingIsNoneAndWrittenBytesAreDigitsOnly) {
    fs::create_directories(home() / "zarnery");
    EXPECT_EQ(read_wrapper_pid("t").state, PidFileState::None);
    ASSERT_TRUE(write_wrapper_pid("t", 31337));
    EXPECT_EQ(read_file(home() / "zarnery" / ".psyche-wrapper-t.pid"), "31337");
    ASSERT_TRUE(write_wrapper_pid("t", 7));  // a shorter pid leaves no tail of the longer one
    EXPECT_EQ(read_file(psyche_wrapper_pid_file("t")), "7");
    remove_wrapper_pid_if("t", 8);
    EXPECT_EQ(read_wrapper_pid("t").pid, 7u);
    remove_wrapper_pid_if("t", 7);
    EXPECT_EQ(read_wrapper_pid("t").state, PidFileState::None);
}

// The look at the running wrapper, the spawn and the pid file's rewrite are one step under the
// agent's lock, so no other start can find the way clear in between; the lock is free again once
// the start has returned. An agent whose id is another's psyche perch name takes that other's
// lock, the one a start of the other takes.
TEST_F(LiveStart, SpawnAndPidWriteHappenUnderTheAgentsLock) {
    struct Case {
        std::string id;
        BumpKind kind;
        std::string lock_owner;
    };
    const std::vector<Case> cases = {{"t", BumpKind::Start, "t"},
                                     {"t", BumpKind::Revive, "t"},
                                     {"u-psyche", BumpKind::Start, "u"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const fs::path lock = zarnery_dir() / (".psyche-wrapper-" + c.lock_owner + ".pid.lock");
        auto ctx = context();
        std::vector<std::string> held;
        auto spawn = ctx.processes.spawn_detached;
        ctx.processes.spawn_detached =
            [&](const fs::path& exe, const std::vector<std::string>& args, const EnvPairs& env) {
                auto probe = platform::FileLock::try_acquire(lock);
                held.push_back(probe.ok()                           ? "free"
                               : probe.kind() == ErrorKind::Refused ? "held"
                                                                    : "error");
                return spawn(exe, args, env);
            };
        ASSERT_EQ(start_psyche({c.id, std::nullopt, c.kind}, ctx).status, StartStatus::Started);
        EXPECT_EQ(held, std::vector<std::string>{"held"});
        EXPECT_TRUE(platform::FileLock::try_acquire(lock).ok());
    }
}

// A chain of psyche perch names shares the lock of the id it begins with; names that only look
// alike keep their own.
TEST(WrapperLock, AnIdAndItsPsychePerchNamesShareOneOwner) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"t", "t"},
        {"t-psyche", "t"},
        {"t-psyche-psyche", "t"},
        {"-x-psyche", "-x"},
        {"-psyche", "-psyche"},
        {"tpsyche", "tpsyche"},
        {"t-psyche-2", "t-psyche-2"},
        {"t-Psyche", "t-Psyche"},
    };
    for (const auto& [id, owner] : cases) EXPECT_EQ(wrapper_lock_owner(id), owner) << id;
}

// What a wrapper finds when it starts: its own pid (written by its starter or predecessor under
// the lock), another running wrapper of the agent (it must end), or no running wrapper named (it
// names itself, so the next start finds it).
TEST_F(LiveStart, StartingWrapperTakesItsPlaceOnlyWhenNoOtherWrapperIsNamed) {
    const std::uint32_t own = 5000;
    const std::uint32_t other = 6000;
    const std::uint32_t stranger = 7000;  // alive, but not a wrapper of this agent
    struct Case {
        std::string name;
        std::optional<std::string> pid_file;
        WrapperSlot slot;
        std::string after;
    };
    const std::vector<Case> cases{
        {"named", std::to_string(own), WrapperSlot::Named, std::to_string(own)},
        {"another runs", std::to_string(other), WrapperSlot::Taken, std::to_string(other)},
        {"no file", std::nullopt, WrapperSlot::Claimed, std::to_string(own)},
        {"dead wrapper", "4294967291", WrapperSlot::Claimed, std::to_string(own)},
        {"reused pid", std::to_string(stranger), WrapperSlot::Claimed, std::to_string(own)},
        {"not a pid", "12ab", WrapperSlot::Claimed, std::to_string(own)},
    };
    procs.alive = {own, other, stranger};
    procs.ours = {own, other};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(psyche_wrapper_pid_file("t"), ec);
        if (c.pid_file) write_file(psyche_wrapper_pid_file("t"), *c.pid_file);
        const auto check = take_wrapper_slot("t", own, procs.port());
        EXPECT_EQ(check.slot, c.slot) << check.detail;
        EXPECT_EQ(check.other, c.slot == WrapperSlot::Taken ? other : 0u);
        EXPECT_EQ(read_file(psyche_wrapper_pid_file("t")), c.after);
        EXPECT_TRUE(procs.ended.empty());
    }

    // While a starter holds the lock the wrapper does not look; past its wait it gives up.
    auto starter = lock_wrapper_slot("t");
    ASSERT_TRUE(starter.ok());
    write_file(psyche_wrapper_pid_file("t"), std::to_string(other));
    const auto blocked = take_wrapper_slot("t", own, procs.port(), std::chrono::milliseconds(50));
    EXPECT_EQ(blocked.slot, WrapperSlot::LockFailed);
    EXPECT_FALSE(blocked.detail.empty());
    EXPECT_EQ(read_file(psyche_wrapper_pid_file("t")), std::to_string(other));
}

// The pid file is replaced whole: a reader racing a rewrite finds the old pid or the new one,
// never an empty or partial file, which a start would take for "no wrapper runs".
TEST_F(PidFileOnDisk, ReadersNeverFindItEmptyWhileItIsRewritten) {
    ASSERT_TRUE(write_wrapper_pid("t", 1000000));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Under Windows each replace waits out a reader's open handle, so fewer rounds there.
        const std::uint32_t rounds = platform::is_windows() ? 200 : 2000;
        for (std::uint32_t i = 0; i < rounds; ++i)
            (void)write_wrapper_pid("t", i % 2 ? 1000000 : 7);
        done = true;
    });
    std::set<std::string> seen;
    while (!done) {
        const auto r = read_wrapper_pid("t");
        seen.insert(r.state == PidFileState::Pid ? std::to_string(r.pid) : "no pid");
        // A file cannot be replaced while any handle to it is open there: let go between reads.
        if (platform::is_windows()) std::this_thread::yield();
    }
    writer.join();
    EXPECT_EQ(seen.count("no pid"), 0u);
    for (const auto& entry : fs::directory_iterator(psyche_wrapper_pid_file("t").parent_path())) {
        EXPECT_EQ(platform::path_to_utf8(entry.path().filename()).find(".tmp"), std::string::npos);
    }
}

class StopPsyche : public LiveStart {};

TEST_F(StopPsyche, EndsTheTreeSoftStopsThePsycheAndKeepsASuccessorsPidFile) {
    const auto first = run("t");
    EXPECT_EQ(stop_psyche("t", procs.port()).outcome, PsycheStop::Stopped);
    EXPECT_FALSE(ready("t-psyche"));
    EXPECT_TRUE(fs::exists(info_file("t-psyche")));
    EXPECT_FALSE(fs::exists(psyche_wrapper_pid_file("t")));
    EXPECT_EQ(procs.ended, (std::vector<std::uint32_t>{first.pid}));

    // A hand-over successor that rewrote the pid file while the old tree ended keeps its record.
    const auto second = run("t");
    auto port = procs.port();
    port.end_tree = [&](std::uint32_t pid, std::optional<std::uint64_t>) {
        procs.alive.erase(pid);
        return write_wrapper_pid("t", 5555).ok();
    };
    EXPECT_EQ(stop_psyche("t", port).outcome, PsycheStop::Stopped);
    EXPECT_EQ(read_file(psyche_wrapper_pid_file("t")), "5555");
    (void)second;

    EXPECT_EQ(stop_psyche("nobody", procs.port()).outcome, PsycheStop::NotRunning);
}

// The start time beside the pid file tells the wrapper from a later holder of its pid, and the
// stop hands it on so that the end itself checks it once more.
TEST_F(StopPsyche, ARecordedStartTimeMustBeTheNamedProcesssOwn) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> recorded;  // nothing: no side file
        PsycheStop want;
    };
    const Case cases[] = {
        {"another start time", 99, PsycheStop::NotRunning},
        {"its own start time", 77, PsycheStop::Stopped},
        {"no side file, as an older version leaves", std::nullopt, PsycheStop::Stopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto started = run("t");
        ASSERT_EQ(started.status, StartStatus::Started);
        fs::remove(psyche_wrapper_start_file("t"));
        if (c.recorded)
            write_start_record(psyche_wrapper_start_file("t"), started.pid, *c.recorded);
        auto port = procs.port();
        port.start_time = [](std::uint32_t) { return std::optional<std::uint64_t>(77); };
        std::vector<std::optional<std::uint64_t>> handed;
        port.end_tree = [&](std::uint32_t pid, std::optional<std::uint64_t> when) {
            handed.push_back(when);
            procs.alive.erase(pid);
            return true;
        };

        EXPECT_EQ(running_wrapper("t", port).has_value(), c.want == PsycheStop::Stopped);
        EXPECT_EQ(stop_psyche("t", port).outcome, c.want);
        if (c.want == PsycheStop::Stopped) {
            EXPECT_EQ(handed, (std::vector<std::optional<std::uint64_t>>{c.recorded}));
        } else {
            EXPECT_TRUE(handed.empty());
            EXPECT_TRUE(procs.alive.count(started.pid));
        }
        procs.alive.erase(started.pid);
        fs::remove(psyche_wrapper_pid_file("t"));
    }
}

// Without `ready` a wrapper ends by itself and drops its pid file, so quickly on an idle
// machine that a stop looking for it only after taking `ready` away finds nothing: the stop
// must find it first, report it stopped, and hand on the start time it was found with.
TEST_F(StopPsyche, AWrapperThatLeavesOnceReadyIsGoneIsTheOneStopped) {
    const auto started = run("t");
    ASSERT_EQ(started.status, StartStatus::Started);
    ASSERT_TRUE(ready("t-psyche"));
    write_start_record(psyche_wrapper_start_file("t"), started.pid, 77);
    auto port = procs.port();
    port.start_time = [](std::uint32_t) { return std::optional<std::uint64_t>(77); };
    // Every look at the process first lets the wrapper see whether `ready` is still there.
    const auto leaves_without_ready = [&] {
        if (ready("t-psyche") || !procs.alive.count(started.pid)) return;
        procs.alive.erase(started.pid);
        remove_wrapper_pid_if("t", started.pid);
    };
    const auto alive = port.alive;
    port.alive = [&, alive](std::uint32_t pid) {
        leaves_without_ready();
        return alive(pid);
    };
    const auto shows = port.is_own_launch;
    port.is_own_launch = [&, shows](std::uint32_t pid, const std::vector<std::string>& leading,
                                    const fs::path& record) {
        leaves_without_ready();
        return shows(pid, leading, record);
    };
    std::vector<std::optional<std::uint64_t>> handed;
    port.end_tree = [&](std::uint32_t, std::optional<std::uint64_t> when) {
        handed.push_back(when);
        return true;
    };

    const auto stopped = stop_psyche("t", port);
    EXPECT_EQ(stopped.outcome, PsycheStop::Stopped);
    EXPECT_EQ(stopped.pid, started.pid);
    EXPECT_EQ(handed, (std::vector<std::optional<std::uint64_t>>{77}));
    EXPECT_FALSE(procs.alive.count(started.pid));
    EXPECT_FALSE(ready("t-psyche"));
}

// The process the pid file names may not show its launch for a moment: inside exec, before its
// command line can be read, or on its way out, once it no longer can. While the start time
// beside the pid file still vouches for it, the stop never calls it stopped while it runs.
TEST_F(StopPsyche, ANamedWrapperThatDoesNotShowForAMomentIsWaitedFor) {
    enum class Then { Shows, Ends, StaysHidden };
    struct Case {
        const char* what;
        std::uint64_t recorded;
        Then then;
        PsycheStop want;
        bool ended;  // its tree was ended
    };
    const Case cases[] = {
        {"inside exec, then shows", 77, Then::Shows, PsycheStop::Stopped, true},
        {"on its way out, then gone", 77, Then::Ends, PsycheStop::NotRunning, false},
        // Another process on the pid: not waited for, and never ended.
        {"another start time recorded", 99, Then::StaysHidden, PsycheStop::NotRunning, false},
    };
    const std::uint32_t pid = 4711;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        procs.ended.clear();
        ASSERT_TRUE(write_wrapper_pid("t", pid));
        write_start_record(psyche_wrapper_start_file("t"), pid, c.recorded);
        const auto moment = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        bool gone = false;
        auto port = procs.port();
        port.stop_wait = std::chrono::seconds(5);
        port.start_time = [](std::uint32_t) { return std::optional<std::uint64_t>(77); };
        port.alive = [&](std::uint32_t p) {
            if (p != pid || gone) return false;
            return c.then != Then::Ends || std::chrono::steady_clock::now() < moment;
        };
        port.is_own_launch = [&](std::uint32_t p, const std::vector<std::string>&,
                                 const fs::path&) {
            return p == pid && !gone && c.then == Then::Shows &&
                   std::chrono::steady_clock::now() >= moment;
        };
        port.end_tree = [&](std::uint32_t p, std::optional<std::uint64_t>) {
            procs.ended.push_back(p);
            gone = true;
            return true;
        };
        const auto stopped = stop_psyche("t", port);
        EXPECT_EQ(stopped.outcome, c.want);
        // The pid comes from the stop's own look, the wait included.
        EXPECT_EQ(stopped.pid, c.ended ? std::optional<std::uint32_t>(pid) : std::nullopt);
        EXPECT_EQ(procs.ended,
                  c.ended ? std::vector<std::uint32_t>{pid} : std::vector<std::uint32_t>{});
        // Stopped or not running, the wrapper it named runs no more, unless it was another's.
        if (c.then != Then::StaysHidden) {
            EXPECT_FALSE(port.alive(pid));
        }
        fs::remove(psyche_wrapper_pid_file("t"));
        fs::remove(psyche_wrapper_start_file("t"));
    }
}

class RelocateLog : public testing::HomeTest {};

TEST_F(RelocateLog, MovesContentAndEmptiesTheSourceInPlace) {
    const fs::path src = tmp() / "wrapper.log";
    const fs::path dest = tmp() / "deep" / "dest";
    struct Case {
        std::string name;
        std::optional<std::string> source;  // nullopt: no source
        std::optional<std::string> existing_dest;
        bool copied;
    };
    const std::string two_lines = "first line of the log\nok!\n";
    ASSERT_EQ(two_lines.size(), 26u);
    for (const auto& c : {Case{"two lines", two_lines, std::nullopt, true},
                          Case{"replaces", two_lines, std::string("old"), true},
                          Case{"missing", std::nullopt, std::nullopt, false},
                          Case{"empty", std::string(), std::nullopt, false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp() / "deep");
        fs::remove(src);
        if (c.source) write_file(src, *c.source);
        if (c.existing_dest) write_file(dest / "t.log", *c.existing_dest);
        relocate_log_file(src, dest, "t.log");
        if (c.copied) {
            EXPECT_EQ(read_file(dest / "t.log"), *c.source);
            ASSERT_TRUE(fs::exists(src));
            EXPECT_EQ(fs::file_size(src), 0u);
        } else {
            EXPECT_FALSE(fs::exists(tmp() / "deep"));
            EXPECT_EQ(fs::exists(src), c.source.has_value());
        }
    }
}

}  // namespace live_start_test
}  // namespace zarn
