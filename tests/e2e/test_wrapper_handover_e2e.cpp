// A real wrapper hands its place to a newer installed copy of the tool: the old process exits 0,
// the pid file names the copy, the copy takes over the saved session from the shared log's
// point of view and in what it asks the client, and does not hand over to itself.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/home/candidate_build.h"
#include "common/home/perch_record.h"
#include "common/home/refused_builds.h"
#include "common/home/wrapper_state.h"
#include "common/home/zarnery.h"
#include "common/live/psyche_wrapper.h"
#include "common/live/wrapper_pid_file.h"
#include "common/messaging/spool.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/file_birth.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/fake_claude.h"
#include "support/process_reaper.h"
#include "support/test_env.h"
#include "support/unrunnable.h"
#include "support/wrapper_e2e.h"
#include "util/version.h"

namespace zarn {
namespace wrapper_handover_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_file;
using testing::write_file;
using testing::zarn_exe;

const std::string UUID = "0f8e2d3c-1b2a-4c5d-8e9f-0a1b2c3d4e5f";

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class WrapperHandoverE2E : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        reaper_.emplace(home());
    }
    void TearDown() override { reaper_.reset(); }

    // Self runs: its record names this test process, which outlives every wrapper. A copy of this
    // zarn is installed in `newer` (a version folder). The wrapper to start is itself a hand-over
    // successor of generation 7, so it needs no Claude session launch of its own before its first
    // turn; the fake client knows the session saved before the hand-over.
    testing::FakeClaude& prepare_successor(const fs::path& newer) {
        testing::install_newer_copy(tmp() / "claude", newer);
        return prepare_handoff();
    }

    // The same without a newer copy: the test puts in place whatever build it is about.
    testing::FakeClaude& prepare_handoff() {
        testing::plant_live_self("t", UUID);
        platform::env_set("CLAUDE_CONFIG_DIR", platform::path_to_utf8(tmp() / "claude"));
        EXPECT_TRUE(write_atomic(perch_dir("t-psyche") / WRAPPER_STATE_FILE,
                                 WrapperHandoffState{UUID, 7, platform::now_unix() - 60}));
        platform::env_set("MIVO_WRAPPER_HANDOFF", "1");
        client_.emplace(tmp() / "fake-claude");
        write_file(client_->dir() / "sessions.txt", UUID + "\n");
        return *client_;
    }

    // Sends Psyche a message and waits for its answer to reach the sender: whichever wrapper
    // serves the agent now does its work. `log` is the wrappers' log, shown on failure.
    ::testing::AssertionResult psyche_answers(const fs::path& log) {
        if (testing::run_zarn({"send", "t-psyche", "bob"}, "FAKE_REPLY: pong").code != 0)
            return ::testing::AssertionFailure() << "the send failed";
        const bool answered = eventually(
            [&] {
                auto rows = peek_all("bob", zarnery_dir());
                return rows && rows->size() == 1 && (*rows)[0].body == "pong";
            },
            30s);
        if (!answered) return ::testing::AssertionFailure() << "no answer\n" << read_file(log);
        return ::testing::AssertionSuccess();
    }

    std::optional<testing::ProcessReaper> reaper_;
    std::optional<testing::FakeClaude> client_;
};

TEST_F(WrapperHandoverE2E, OldWrapperExitsAndTheNewerCopyTakesOverTheSession) {
    const testing::FakeClaude& client = prepare_successor(tmp() / "mivo" / "999.0.0");
    const auto old = testing::run_zarn(psyche_wrapper_args("t", 1, 7, "t-psyche-7-10-00"));
    EXPECT_EQ(old.code, 0) << old.err;

    const auto pid = read_wrapper_pid("t");
    ASSERT_EQ(pid.state, PidFileState::Pid);
    reaper_->track(pid.pid);
    EXPECT_TRUE(platform::process_alive(pid.pid));
    EXPECT_TRUE(fs::exists(ready_file("t-psyche")));
    EXPECT_TRUE(fs::exists(ready_file("t")));

    const fs::path log = perch_dir("t-psyche") / "wrapper.log";
    // The successor reached its inner poll with the session it was handed; the last launch a
    // minute ago means no fresh session.
    ASSERT_TRUE(eventually([&] {
        return count_of(read_file(log), "poll iteration 1 starting") == 2;
    })) << read_file(log);
    const auto text = read_file(log);
    const auto exiting =
        text.find("HANDOFF wrapper: new pid=" + std::to_string(pid.pid) + ", exiting");
    ASSERT_NE(exiting, std::string::npos) << text;
    // The successor may log before the old wrapper's last line: look after the target line,
    // which the old wrapper writes before it starts the successor.
    const auto target = text.find("HANDOFF wrapper: new target=");
    ASSERT_NE(target, std::string::npos) << text;
    const auto hydrated =
        text.find("wrapper started gen=7 session=t-psyche-7-10-00 handoff_hydrated=true", target);
    ASSERT_NE(hydrated, std::string::npos) << text;
    EXPECT_NE(
        text.find("HANDOFF: skipping init_session, rehydrated from wrapper-state.json", hydrated),
        std::string::npos);
    // The copy finds itself named and stays.
    EXPECT_EQ(count_of(text, "HANDOFF wrapper: new target="), 1u) << text;
    EXPECT_FALSE(fs::exists(perch_dir("t-psyche") / WRAPPER_STATE_FILE));
    EXPECT_EQ(text.find("24h daily refresh"), std::string::npos);

    // A later message reaches Psyche in the session it was handed, and the answer goes back.
    ASSERT_TRUE(psyche_answers(log));
    const auto calls = client.calls();
    ASSERT_FALSE(calls.empty());
    bool saw_message = false;
    for (const auto& c : calls) {
        // Neither wrapper starts a session of its own: every call resumes the one handed over.
        EXPECT_EQ(c["role"], "resume") << c.dump();
        const auto argv = c["argv"].get<std::vector<std::string>>();
        EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
                  (std::vector<std::string>{"-p", "--resume", UUID, "--output-format", "json",
                                            "--permission-mode", "acceptEdits"}));
        if (c["stdin"].get<std::string>().find("FAKE_REPLY: pong") != std::string::npos)
            saw_message = true;
    }
    EXPECT_TRUE(saw_message);
    EXPECT_EQ(client.sessions(), std::vector<std::string>{UUID});

    // Taking the psyche's `ready` away ends the successor in order.
    fs::remove(ready_file("t-psyche"));
    EXPECT_TRUE(eventually([&] { return !platform::process_alive(pid.pid); }, 30s))
        << read_file(log);
}

// A wrapper hands over to a newer copy while starts of the same agent run: each start either
// finds a running wrapper or spawns one that the others then find; in the end one wrapper runs,
// the pid file names it, and a stop ends it.
TEST_F(WrapperHandoverE2E, HandOverRacingStartsLeavesOneNamedWrapper) {
    // A version folder newer than this build: only a newer version is handed over to.
    prepare_successor(tmp() / "newer" / "999.0.0");
    const fs::path project = tmp() / "project";
    fs::create_directories(project);

    auto old = testing::run_zarn_async(psyche_wrapper_args("t", 600, 7, "t-psyche-7-10-00"));
    std::vector<std::future<testing::Ran>> starts;
    for (int i = 0; i < 4; ++i) {
        starts.push_back(testing::run_zarn_async({"live", "start", "t", "--period", "600"},
                                                 std::nullopt, project));
    }
    std::set<std::uint32_t> started;
    for (auto& run : starts) {
        const auto r = run.get();
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        const std::string word = "STARTED: t pid=";
        if (r.out.rfind(word, 0) == 0) {
            started.insert(static_cast<std::uint32_t>(std::stoul(r.out.substr(word.size()))));
            reaper_->track(*started.rbegin());
        } else {
            EXPECT_EQ(r.out.rfind("ALREADY_RUNNING: t pid=", 0), 0u) << r.out;
        }
    }
    // The old wrapper ends either way: after its hand-over, or at once when a start's wrapper
    // was named first.
    EXPECT_EQ(old.get().code, 0);
    EXPECT_LE(started.size(), 1u);

    const fs::path log = perch_dir("t-psyche") / "wrapper.log";
    std::uint32_t named = 0;
    // Once no start runs, a wrapper's hand-over only ever renames the pid file to its successor.
    ASSERT_TRUE(eventually(
        [&] {
            const auto pid = read_wrapper_pid("t");
            if (pid.state != PidFileState::Pid || !platform::process_alive(pid.pid)) return false;
            named = pid.pid;
#ifndef _WIN32
            return testing::wrappers_of("t", home()) == std::set<std::uint32_t>{named};
#else
            return true;
#endif
        },
        30s))
        << read_file(log);
    reaper_->track(named);

    const auto stop = testing::run_zarn({"live", "stop", "t"}, std::nullopt, project);
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_EQ(stop.out.rfind("STOPPED: t", 0), 0u) << stop.out;
    EXPECT_TRUE(eventually([&] { return !platform::process_alive(named); }, 10s));
    for (const auto pid : started) EXPECT_FALSE(platform::process_alive(pid)) << pid;
#ifndef _WIN32
    EXPECT_TRUE(eventually([&] { return testing::wrappers_of("t", home()).empty(); }, 10s))
        << read_file(log);
#endif
}

// A newer build that answers its version check and then dies at its start leaves the old wrapper
// in place: still running, named in the pid file with its start time, and serving the agent.
TEST_F(WrapperHandoverE2E, ASuccessorThatDiesAtItsStartLeavesTheOldWrapperServing) {
    prepare_handoff();

    testing::BackgroundZarn wrapper(tmp() / "wrapper.out",
                                    {PSYCHE_WRAPPER_COMMAND, "t", "1", "7", "t-psyche-7-10-00"});
    const auto pid = wrapper.pid();
    ASSERT_TRUE(pid.has_value());
    reaper_->track(*pid);
    const fs::path log = perch_dir("t-psyche") / "wrapper.log";
    ASSERT_TRUE(eventually([&] { return read_wrapper_pid("t").pid == *pid; })) << read_file(log);

    // The stand-in answers --version as its folder's version and exits at once when started as
    // anything else, a wrapper included.
    const fs::path dir = tmp() / "mivo" / "999.0.0";
    fs::create_directories(dir);
    testing::make_stand_in_build(dir / zarn_exe().filename(), "999.0.0");
    testing::announce_install(tmp() / "claude", dir);
    ASSERT_TRUE(eventually(
        [&] { return read_file(log).find("ended at its start") != std::string::npos; }, 60s))
        << read_file(log);
    // Every turn would try the same build again: take the install away, then the old wrapper
    // must be the one named, with a start record that vouches for it.
    fs::remove(tmp() / "claude" / "plugins" / "installed_plugins.json");
    EXPECT_TRUE(eventually(
        [&] {
            const auto started = platform::process_start_time(*pid);
            return read_wrapper_pid("t").pid == *pid && started &&
                   recorded_wrapper_start("t", *pid) == started;
        },
        30s))
        << read_file(log);
    EXPECT_TRUE(platform::process_alive(*pid));
    EXPECT_FALSE(wrapper.finished());

    // And it still serves: a message reaches Psyche and the answer goes back.
    ASSERT_TRUE(psyche_answers(log));
    EXPECT_EQ(read_wrapper_pid("t").pid, *pid);

    fs::remove(ready_file("t-psyche"));
    const auto ended = wrapper.wait_exit(30s);
    ASSERT_TRUE(ended.has_value()) << read_file(log);
    EXPECT_EQ(ended->code, 0) << ended->err;
}

// A wrapper whose manifest names installs it must not hand over to keeps its place: a file that
// must not run is passed over with a line in the log, the same or an older version silently.
TEST_F(WrapperHandoverE2E, AWrapperKeepsRunningPastInstallsItMustNotHandOverTo) {
    fs::create_directories(perch_dir("t"));
    write_file(ready_file("t"), "");
    const auto parent = static_cast<std::uint32_t>(platform::current_pid());
    ASSERT_TRUE(write_info_json(
        info_file("t"),
        InfoJson::create("t", "listen", parent, UUID, PerchState::Live, parent, std::nullopt)));
    fs::create_directories(perch_dir("t-psyche"));
    write_file(ready_file("t-psyche"), "");
    ASSERT_TRUE(write_atomic(perch_dir("t-psyche") / WRAPPER_STATE_FILE,
                             WrapperHandoffState{UUID, 7, platform::now_unix() - 60}));
    platform::env_set("MIVO_WRAPPER_HANDOFF", "1");
    platform::env_set("CLAUDE_CONFIG_DIR", platform::path_to_utf8(tmp() / "claude"));
    testing::FakeClaude client(tmp() / "fake-claude");
    write_file(client.dir() / "sessions.txt", UUID + "\n");

    const auto runnable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
    struct Case {
        std::string name;
        std::string version;
        std::function<void(const fs::path& exe)> make;
        std::string why;  // empty: passed over without a word
        bool posix_only;
    };
    std::vector<Case> cases = {
        {"empty", "999.0.1", [](const fs::path& exe) { write_file(exe, ""); }, "empty", false},
        {"not executable", "999.0.2",
         [](const fs::path& exe) {
             fs::copy_file(zarn_exe(), exe);
             fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
         },
         "not executable", true},
        {"group-writable", "999.0.3",
         [&](const fs::path& exe) {
             fs::copy_file(zarn_exe(), exe);
             fs::permissions(exe, runnable | fs::perms::group_write);
         },
         "writable by its group or others", true},
        {"dangling link", "999.0.4",
         [](const fs::path& exe) { fs::create_symlink(exe.parent_path() / "gone", exe); },
         "a link to nothing", true},
        {"same version", std::string(build_version()),
         [](const fs::path& exe) { fs::copy_file(zarn_exe(), exe); }, "", false},
        {"older version", "0.0.1", [](const fs::path& exe) { fs::copy_file(zarn_exe(), exe); }, "",
         false},
    };
    // Files of a build's type and modes that do not answer as their folder's version.
    int n = 0;
    for (const auto& u : testing::unrunnable_builds()) {
        if (u.why != "does not report itself as this version") continue;
        cases.push_back({u.name, "999.1." + std::to_string(n++), u.make, u.why, u.posix_only});
    }

    // The id needs no "--" before it, which the background run cannot pass.
    testing::BackgroundZarn wrapper(tmp() / "wrapper.out",
                                    {PSYCHE_WRAPPER_COMMAND, "t", "1", "7", "t-psyche-7-10-00"});
    const auto pid = wrapper.pid();
    ASSERT_TRUE(pid.has_value());
    reaper_->track(*pid);
    const fs::path log = perch_dir("t-psyche") / "wrapper.log";
    for (const auto& c : cases) {
        if (c.posix_only && platform::is_windows()) continue;
        const fs::path dir = tmp() / "mivo" / c.version;
        fs::create_directories(dir);
        const fs::path exe = dir / zarn_exe().filename();
        c.make(exe);
        testing::announce_install(tmp() / "claude", dir);
        // Two more turns start after the install is in place, each asking for a hand-over.
        const std::size_t turns = count_of(read_file(log), "poll iteration");
        ASSERT_TRUE(eventually(
            [&] { return count_of(read_file(log), "poll iteration") >= turns + 2; }, 30s))
            << c.name << "\n"
            << read_file(log);
        const std::string text = read_file(log);
        const std::string skipped =
            "HANDOFF wrapper: skipping " + platform::path_to_utf8(exe) + ": ";
        if (c.why.empty()) {
            EXPECT_EQ(text.find(skipped), std::string::npos) << c.name << "\n" << text;
        } else {
            EXPECT_NE(text.find(skipped + c.why + "\n"), std::string::npos) << c.name << "\n"
                                                                            << text;
        }
        EXPECT_EQ(text.find("HANDOFF wrapper: new target="), std::string::npos) << c.name << "\n"
                                                                                << text;
        EXPECT_EQ(text.find("HANDOFF_DEFER"), std::string::npos) << c.name;
        EXPECT_FALSE(wrapper.finished()) << c.name;
        EXPECT_TRUE(platform::process_alive(*pid)) << c.name;
    }

    // Taking the psyche's `ready` away ends the wrapper in order.
    fs::remove(ready_file("t-psyche"));
    const auto ended = wrapper.wait_exit(30s);
    ASSERT_TRUE(ended.has_value()) << read_file(log);
    EXPECT_EQ(ended->code, 0) << ended->err;
}

// A newer install that must be refused is run once in all: not again by the wrapper's later
// turns, nor by their inner polls, nor by listeners started afterwards (each its own process).
// One that never answers would otherwise cost its whole wait at every one of those looks; its
// refusal lasts once a time-out comes at least a minute after its first one, which the memory
// here already holds from an earlier look.
TEST_F(WrapperHandoverE2E, ARefusedInstallIsRunOnceByAllWhoLook) {
    prepare_handoff();
    // Long enough for any start under an emulator; the silent build waits far longer.
    platform::env_set(CANDIDATE_LIMIT_TEST_ENV, "4000");

    testing::BackgroundZarn wrapper(tmp() / "wrapper.out",
                                    {PSYCHE_WRAPPER_COMMAND, "t", "1", "7", "t-psyche-7-10-00"});
    const auto pid = wrapper.pid();
    ASSERT_TRUE(pid.has_value());
    reaper_->track(*pid);
    const fs::path log = perch_dir("t-psyche") / "wrapper.log";

    struct Case {
        std::string name;
        std::string version;  // of its folder
        std::string answers;
        int sleep_ms;
        std::string why;
        bool timed_out_a_minute_ago = false;
    };
    const std::vector<Case> cases = {
        {"answers as another version", "999.0.0", "998.0.0", 0,
         "does not report itself as this version"},
        {"never answers", "999.0.1", "999.0.1", 600000, "did not answer --version in time", true},
    };
    for (const auto& c : cases) {
        const fs::path dir = tmp() / "mivo" / c.version;
        fs::create_directories(dir);
        const fs::path exe = dir / zarn_exe().filename();
        const fs::path runs = tmp() / (c.version + ".runs");
        testing::make_stand_in_build(exe, c.answers);
        {
            std::ofstream out(exe, std::ios::binary | std::ios::app);
            out << "@log=" << platform::path_to_utf8(runs) << "\n";
            if (c.sleep_ms > 0) out << "@sleep-ms=" << c.sleep_ms << "\n";
        }
        if (c.timed_out_a_minute_ago) {
            const auto stamp = platform::file_stamp(exe);
            ASSERT_TRUE(stamp) << c.name;
            remember_build_verdict(BuildLook{exe, c.version, *stamp},
                                   make_error(ErrorKind::Refused, c.why), BuildRun::TimedOut,
                                   std::chrono::system_clock::now() - 2 * TIMEOUT_CONFIRM_GAP);
        }
        const std::size_t polls = count_of(read_file(log), "poll exited");
        testing::announce_install(tmp() / "claude", dir);
        // The turn under way may have looked before the install; three more look after it.
        ASSERT_TRUE(
            eventually([&] { return count_of(read_file(log), "poll exited") >= polls + 4; }, 60s))
            << c.name << "\n"
            << read_file(log);
        for (int i = 0; i < 2; ++i) {
            const auto listener =
                testing::run_zarn({"poll", "--pulse-interval", "1", "--once", "--", "bob"});
            EXPECT_EQ(listener.code, 0) << c.name << listener.err;
            EXPECT_EQ(listener.out, "PULSE_TRIGGER\n") << c.name;
        }
        const std::string text = read_file(log);
        EXPECT_EQ(read_file(runs), "ran\n") << c.name << "\n" << text;
        // Every turn still says why it stays.
        const std::string skipped =
            "HANDOFF wrapper: skipping " + platform::path_to_utf8(exe) + ": " + c.why + "\n";
        EXPECT_GE(count_of(text, skipped), 3u) << c.name << "\n" << text;
        EXPECT_EQ(text.find("HANDOFF_DEFER"), std::string::npos) << c.name;
        EXPECT_TRUE(platform::process_alive(*pid)) << c.name;
    }

    fs::remove(ready_file("t-psyche"));
    const auto ended = wrapper.wait_exit(30s);
    ASSERT_TRUE(ended.has_value()) << read_file(log);
    EXPECT_EQ(ended->code, 0) << ended->err;
}

}  // namespace wrapper_handover_e2e_test
}  // namespace zarn
