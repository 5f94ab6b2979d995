// A live agent's lifecycle against a real wrapper, with the fake Claude client first on PATH:
// start leaves one detached wrapper that the pid file names, revive replaces its whole tree,
// stop ends the tree in order, clear-psyche waits for that, and commune and signoff reach the
// client's next call.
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

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/live/wrapper_pid_file.h"
#include "common/messaging/registry.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/fake_claude.h"
#include "support/leftovers.h"
#include "support/process_reaper.h"
#include "support/test_env.h"
#include "support/wrapper_e2e.h"

namespace zarn {
namespace live_lifecycle_wrapper_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::Ran;

// The processes of `root`'s tree as they stand now, each with its start, so that a pid handed to
// a later process (Windows and wine hand them out again soon) is not taken for a member, and with
// the names the system knows it by.
std::vector<testing::FoundProcess> tree_now(std::uint32_t root) {
    std::vector<testing::FoundProcess> out;
    const auto table = platform::process_snapshot();
    for (const auto pid : testing::process_tree(root)) {
        const auto started = platform::process_start_time(pid);
        if (!started) continue;
        std::string names;
        if (table) {
            if (const auto it = table->find(pid); it != table->end()) {
                for (const auto& n : it->second.names) names += n + " ";
            }
        }
        out.push_back({pid, *started, names});
    }
    return out;
}

// The members of a tree still running, named, for the failure message; empty when none is.
// Wine's console hosts are left out: wine starts one by itself for a console program and it may
// outlive, alone, every program it served; the tool never starts one.
std::string still_running(const std::vector<testing::FoundProcess>& tree) {
    std::string out;
    for (const auto& p : tree) {
        if (testing::is_console_host(p) || !testing::still_runs(p)) continue;
        out += std::to_string(p.pid) + " (" + p.command_line + ") ";
    }
    return out;
}

// Whether every member of a tree ends within five seconds; a failure names those still running.
::testing::AssertionResult tree_ends(const std::vector<testing::FoundProcess>& tree) {
    std::string left;
    if (testing::eventually(
            [&] {
                left = still_running(tree);
                return left.empty();
            },
            std::chrono::seconds(5))) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "still running: " << left;
}

#ifndef _WIN32
// Whether at least `count` runs of `live start` below this test's home are running now.
bool starts_running(const fs::path& home, std::size_t count) {
    std::size_t seen = 0;
    for (const auto& [pid, words] : testing::processes_naming_home(home)) {
        seen += words.size() > 2 && words[1] == "live" && words[2] == "start";
    }
    return seen >= count;
}
#endif

class LiveLifecycleWrapperE2E : public testing::LiveAgentTest {
  protected:
    // Runs every start of `starts` at once and returns how each ended, in order. The test holds
    // the wrapper lock of `lock_id` until all of them run (POSIX: until each is seen running), so
    // they meet at that lock and race for it together.
    std::vector<Ran> start_together(const std::string& lock_id,
                                    const std::vector<std::vector<std::string>>& starts) {
        std::vector<std::future<Ran>> runs;
        {
            EXPECT_TRUE(platform::create_private_dirs(zarnery_dir()));
            auto barrier = lock_wrapper_slot(lock_id);
            EXPECT_TRUE(barrier.ok());
            for (const auto& args : starts) {
                runs.push_back(testing::run_zarn_async(args, std::nullopt, project_));
            }
#ifndef _WIN32
            EXPECT_TRUE(eventually([&] { return starts_running(home(), starts.size()); }));
#endif
        }
        std::vector<Ran> ended;
        for (auto& run : runs) ended.push_back(run.get());
        return ended;
    }

    // Runs a start or a revive that must spawn, and returns the wrapper the pid file names.
    std::uint32_t spawn(const std::string& verb, const std::string& period) {
        const Ran r = zarn({"live", verb, "t", "--period", period});
        EXPECT_EQ(r.code, 0) << r.err;
        const auto recorded = read_wrapper_pid("t");
        EXPECT_EQ(recorded.state, PidFileState::Pid);
        if (recorded.state != PidFileState::Pid) return 0;
        reaper_->track(recorded.pid);
        const std::string word = verb == "start" ? "STARTED:" : "REVIVED:";
        EXPECT_EQ(r.out,
                  word + " t pid=" + std::to_string(recorded.pid) + " period=" + period + "s\n");
        return recorded.pid;
    }

    // The first recorded client call that `match` accepts, once it has finished.
    std::optional<json> wait_for_call(const std::function<bool(const json&)>& match,
                                      std::chrono::milliseconds limit = 30s) {
        std::optional<json> seen;
        eventually(
            [&] {
                for (const auto& c : fake_->calls()) {
                    if (match(c)) {
                        seen = c;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return seen;
    }

    // The pid of a client call that has started and not necessarily finished.
    std::optional<std::uint32_t> wait_for_started(const std::string& role) {
        return testing::started_client(*fake_, role);
    }

    // The wrapper's inner listener, once it has registered the psyche perch.
    std::uint32_t wait_for_inner_listener() {
        const auto seen = testing::wait_for_listener("t-psyche", 30s, std::nullopt,
                                                     testing::RecordCheck::Ignored);
        EXPECT_TRUE(seen.has_value());
        if (seen) reaper_->track(seen->pid);
        return seen ? seen->pid : 0;
    }
};

TEST_F(LiveLifecycleWrapperE2E, StartRunsOneDetachedWrapperAndReviveReplacesItsWholeTree) {
    const std::uint32_t first = spawn("start", "1");
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(platform::process_alive(first));
#ifndef _WIN32
    EXPECT_NE(::getsid(static_cast<pid_t>(first)), ::getsid(0));
    for (const char* fd : {"0", "1", "2"}) {
        std::error_code ec;
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(first) + "/fd/" + fd, ec), "/dev/null")
            << "descriptor " << fd;
    }
#endif
    // A period of one second: the wrapper opens its session, then its pulses come.
    ASSERT_TRUE(wait_for_call([](const json& c) {
        return c["role"] == "resume" &&
               c["stdin"].get<std::string>().find("PULSE_TRIGGER") != std::string::npos;
    })) << testing::read_file(perch_dir("t-psyche") / "wrapper.log");
    ASSERT_EQ(fake_->sessions().size(), 1u);

    const Ran again = zarn({"live", "start", "t", "--period", "1"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out, "ALREADY_RUNNING: t pid=" + std::to_string(first) +
                             "; use `$LIVE revive -- t` to restart it\n");
    EXPECT_EQ(read_wrapper_pid("t").pid, first);
    EXPECT_TRUE(platform::process_alive(first));
#ifndef _WIN32
    EXPECT_EQ(testing::wrappers_of("t", home()), std::set<std::uint32_t>{first});
#endif

    const auto old_tree = tree_now(first);
    const std::uint32_t second = spawn("revive", "1");
    ASSERT_NE(second, 0u);
    EXPECT_NE(second, first);
    EXPECT_TRUE(tree_ends(old_tree));
    EXPECT_TRUE(platform::process_alive(second));
#ifndef _WIN32
    EXPECT_EQ(testing::wrappers_of("t", home()), std::set<std::uint32_t>{second});
#endif
    // The new wrapper opens a session of its own.
    EXPECT_TRUE(eventually([&] { return fake_->sessions().size() == 2; }, 30s));

    // Stopped in the middle of its pulses, the new tree goes whole, its client calls too.
    const auto new_tree = tree_now(second);
    const Ran stop = zarn({"live", "stop", "t"});
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_EQ(stop.out, "STOPPED: t pid=" + std::to_string(second) + "\n");
    EXPECT_TRUE(tree_ends(new_tree));
}

TEST_F(LiveLifecycleWrapperE2E, StopEndsTheTreeInOrderAndClearWaitsForIt) {
    const std::uint32_t wrapper = spawn("start", "600");
    ASSERT_NE(wrapper, 0u);
    const std::uint32_t inner = wait_for_inner_listener();
    ASSERT_NE(inner, 0u);
    EXPECT_EQ(testing::process_tree(wrapper).count(inner), 1u);

    const Ran refused = zarn({"live", "clear-psyche", "t"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("PSYCHE_RUNNING:"), std::string::npos) << refused.err;
    EXPECT_TRUE(fs::exists(ready_file("t-psyche")));
    EXPECT_EQ(read_wrapper_pid("t").pid, wrapper);

    const Ran stop = zarn({"live", "stop", "t"});
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_EQ(stop.out, "STOPPED: t pid=" + std::to_string(wrapper) + "\n");
    EXPECT_FALSE(platform::process_alive(wrapper));
    EXPECT_TRUE(eventually([&] { return !platform::process_alive(inner); }, 5s));
#ifndef _WIN32
    // Asked politely, the inner listener took its own registration away; a forced end leaves
    // it behind. Windows has no polite request for it.
    EXPECT_FALSE(lookup_registration("t-psyche", zarnery_dir()).has_value());
#endif
    EXPECT_EQ(read_wrapper_pid("t").state, PidFileState::None);
    // The psyche perch is offline with its record kept; Self's perch stays for its session.
    EXPECT_FALSE(fs::exists(ready_file("t-psyche")));
    EXPECT_TRUE(fs::exists(info_file("t-psyche")));
    EXPECT_TRUE(fs::exists(ready_file("t")));
    EXPECT_TRUE(fs::exists(info_file("t")));

    const Ran cleared = zarn({"live", "clear-psyche", "t"});
    EXPECT_EQ(cleared.code, 0) << cleared.err;
    EXPECT_EQ(cleared.out, "CLEARED: t-psyche\n");
    EXPECT_EQ(zarn({"live", "stop", "t"}).out, "NOT_RUNNING: t\n");
}

// A client call that ignores the polite request is forced down once the grace has passed; the
// stop still ends the whole tree.
TEST_F(LiveLifecycleWrapperE2E, StopForcesDownAClientCallThatIgnoresThePoliteRequest) {
    fake_->script({{"role", "init"}, {"ignore_term", true}, {"delay_ms", 60000}});
    const std::uint32_t wrapper = spawn("start", "600");
    ASSERT_NE(wrapper, 0u);
    const auto client = wait_for_started("init");
    ASSERT_TRUE(client.has_value());
    reaper_->track(*client);
    EXPECT_EQ(testing::process_tree(wrapper).count(*client), 1u);

    const Ran stop = zarn({"live", "stop", "t"});
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_EQ(stop.out, "STOPPED: t pid=" + std::to_string(wrapper) + "\n");
    EXPECT_FALSE(platform::process_alive(wrapper));
    EXPECT_TRUE(eventually([&] { return !platform::process_alive(*client); }, 5s));
    EXPECT_TRUE(fake_->calls().empty());
}

TEST_F(LiveLifecycleWrapperE2E, CommuneReachesTheNextClientCallAndSignoffEndsTheWrapper) {
    const std::uint32_t wrapper = spawn("start", "600");
    ASSERT_NE(wrapper, 0u);
    ASSERT_TRUE(wait_for_call([](const json& c) { return c["role"] == "init"; }));
    const std::uint32_t inner = wait_for_inner_listener();
    ASSERT_NE(inner, 0u);

    const Ran commune = zarn({"live", "commune", "t"}, "Self fixed the parser today\n");
    EXPECT_EQ(commune.code, 0) << commune.err;
    // Straight to the inner listener, or through the spool when the live road did not answer in
    // time (a loaded machine); either way it must reach the next client call.
    EXPECT_TRUE(commune.out == "COMMUNE_DELIVERED: t-psyche\n" ||
                commune.out == "COMMUNE_SPOOLED: t-psyche\n")
        << commune.out;
    ASSERT_TRUE(eventually([&] { return fake_->calls().size() >= 2; }, 30s));
    const json next = fake_->calls()[1];
    EXPECT_EQ(next["role"], "resume");
    EXPECT_NE(next["stdin"].get<std::string>().find("Self fixed the parser today"),
              std::string::npos)
        << next["stdin"];

    // The next inner listener is up before Self signs off, so the envelope goes straight to it.
    ASSERT_NE(testing::wait_for_listener("t-psyche", 30s, inner, testing::RecordCheck::Ignored),
              std::nullopt);
    const std::string final_words = "bye & \"so long\" <3\nsee you";
    const Ran signoff = zarn({"live", "signoff", "t", "-m", final_words});
    EXPECT_EQ(signoff.code, 0) << signoff.err;
    EXPECT_EQ(signoff.out, "SIGNED_OFF: t\n");
    const auto last = wait_for_call([](const json& c) {
        return c["stdin"].get<std::string>().find("init_signoff") != std::string::npos;
    });
    ASSERT_TRUE(last.has_value()) << testing::read_file(perch_dir("t-psyche") / "wrapper.log");
    const std::string envelope = (*last)["stdin"];
    EXPECT_NE(envelope.find(R"(<EVENT type="init_signoff" timestamp=")"), std::string::npos)
        << envelope;
    // Quotes, `&` and `<` arrive raw; only the line break is the one-line form every printed
    // event takes.
    EXPECT_NE(envelope.find("FINAL COMMUNE:<br>bye & \"so long\" <3<br>see you</EVENT>"),
              std::string::npos)
        << envelope;
    EXPECT_EQ((*last)["role"], "resume");

    EXPECT_TRUE(eventually([&] { return !platform::process_alive(wrapper); }, 20s));
    EXPECT_FALSE(fs::exists(ready_file("t-psyche")));
    EXPECT_FALSE(fs::exists(ready_file("t")));
    // Only the final call came after the commune: the wrapper left without another turn.
    EXPECT_EQ(fake_->calls().back(), *last);
}

// Stop and signoff tell an agent that never existed (a mistyped id) from one that is only
// stopped: the first is a failure, the second what the caller asked for.
TEST_F(LiveLifecycleWrapperE2E, StopAndSignoffOfUnknownStoppedAndRunningAgents) {
    enum class State { Unknown, Stopped, Running };
    struct Case {
        const char* verb;
        State state;
        int code;
        std::string out, err;  // "{pid}" in `out` stands for the running wrapper's pid
    } cases[] = {
        {"stop", State::Unknown, 1, "NOT_RUNNING: ghost\n", ""},
        {"signoff", State::Unknown, 1, "",
         "NO_AGENT: ghost is not a live agent (no live perch, psyche perch or stored context)\n"},
        {"stop", State::Running, 0, "STOPPED: t pid={pid}\n", ""},
        {"stop", State::Stopped, 0, "NOT_RUNNING: t\n", ""},
        {"signoff", State::Stopped, 0, "SIGNED_OFF: t\n", ""},
        {"signoff", State::Running, 0, "SIGNED_OFF: t\n", ""},
    };
    for (const auto& c : cases) {
        const std::string id = c.state == State::Unknown ? "ghost" : "t";
        std::uint32_t wrapper = 0;
        if (c.state == State::Running) {
            wrapper = spawn("start", "600");
            ASSERT_NE(wrapper, 0u);
            ASSERT_NE(wait_for_inner_listener(), 0u);
        } else if (c.state == State::Stopped) {
            ASSERT_NE(read_wrapper_pid("t").state, PidFileState::Pid) << "left running";
            ASSERT_TRUE(fs::exists(info_file("t")));
        }
        const Ran r = zarn({"live", c.verb, id});
        std::string out = c.out;
        if (const auto at = out.find("{pid}"); at != std::string::npos)
            out.replace(at, 5, std::to_string(wrapper));
        EXPECT_EQ(r.code, c.code) << c.verb << " " << id << ": " << r.err;
        EXPECT_EQ(r.out, out) << c.verb << " " << id;
        EXPECT_EQ(r.err, c.err) << c.verb << " " << id;
        if (wrapper != 0) {
            EXPECT_TRUE(eventually([&] { return !platform::process_alive(wrapper); }, 20s))
                << c.verb << " left the wrapper running";
        }
    }
    // Nothing was made for the mistyped id.
    EXPECT_FALSE(fs::exists(perch_dir("ghost")));
    EXPECT_FALSE(fs::exists(perch_dir("ghost-psyche")));
}

// The pid a STARTED: or REVIVED: line names, or nothing for any other output.
std::optional<std::uint32_t> started_pid(const std::string& out) {
    for (const std::string word : {"STARTED: t pid=", "REVIVED: t pid="}) {
        if (out.rfind(word, 0) == 0)
            return static_cast<std::uint32_t>(std::stoul(out.substr(word.size())));
    }
    return std::nullopt;
}

// Eight starts of one agent at once: one spawns the wrapper, the other seven find it running;
// the pid file names it, no second wrapper ever serves the perch, and one stop ends it.
TEST_F(LiveLifecycleWrapperE2E, ConcurrentStartsLeaveOneWrapperThatTheStopEnds) {
    std::vector<std::future<Ran>> runs;
    for (int i = 0; i < 8; ++i) {
        runs.push_back(testing::run_zarn_async({"live", "start", "t", "--period", "600"},
                                               std::nullopt, project_));
    }
    std::vector<std::uint32_t> started;
    std::vector<std::string> already;
    for (auto& run : runs) {
        const Ran r = run.get();
        EXPECT_EQ(r.code, 0) << r.err;
        if (auto pid = started_pid(r.out)) {
            reaper_->track(*pid);
            started.push_back(*pid);
        } else {
            already.push_back(r.out);
        }
    }
    ASSERT_EQ(started.size(), 1u) << ::testing::PrintToString(already);
    const std::uint32_t wrapper = started[0];
    for (const auto& out : already) {
        EXPECT_EQ(out, "ALREADY_RUNNING: t pid=" + std::to_string(wrapper) +
                           "; use `$LIVE revive -- t` to restart it\n");
    }
    EXPECT_EQ(read_wrapper_pid("t").pid, wrapper);
    EXPECT_TRUE(platform::process_alive(wrapper));
    ASSERT_TRUE(wait_for_call([](const json& c) { return c["role"] == "init"; }));
    EXPECT_EQ(fake_->sessions().size(), 1u);
#ifndef _WIN32
    EXPECT_EQ(testing::wrappers_of("t", home()), std::set<std::uint32_t>{wrapper});
#endif

    const Ran stop = zarn({"live", "stop", "t"});
    EXPECT_EQ(stop.out, "STOPPED: t pid=" + std::to_string(wrapper) + "\n") << stop.err;
    EXPECT_FALSE(platform::process_alive(wrapper));
#ifndef _WIN32
    EXPECT_TRUE(testing::wrappers_of("t", home()).empty());
#endif
}

// Five starts of one agent released together, round after round: exactly one spawns the wrapper
// and says STARTED, the other four say ALREADY_RUNNING with its pid, and that wrapper is the one
// that stays up and serves (none is ended as a wrapper on its way out).
TEST_F(LiveLifecycleWrapperE2E, FiveStartsReleasedTogetherReportTheOneWrapperThatStaysUp) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::vector<std::string> start{"live", "start", "t", "--period", "600"};
        const auto ended = start_together("t", std::vector<std::vector<std::string>>(5, start));
        std::vector<std::uint32_t> started;
        std::vector<std::string> already;
        for (const Ran& r : ended) {
            EXPECT_EQ(r.code, 0) << r.err;
            if (auto pid = started_pid(r.out)) {
                reaper_->track(*pid);
                started.push_back(*pid);
            } else {
                already.push_back(r.out);
            }
        }
        ASSERT_EQ(started.size(), 1u) << ::testing::PrintToString(already)
                                      << testing::read_file(perch_dir("t-psyche") / "wrapper.log");
        const std::uint32_t wrapper = started[0];
        for (const auto& out : already) {
            EXPECT_EQ(out, "ALREADY_RUNNING: t pid=" + std::to_string(wrapper) +
                               "; use `$LIVE revive -- t` to restart it\n");
        }
        // Once it has opened its session it has taken its place: it is still the one named, and
        // the only one running.
        ASSERT_TRUE(
            eventually([&] { return fake_->sessions().size() == std::size_t(round) + 1; }, 30s))
            << testing::read_file(perch_dir("t-psyche") / "wrapper.log");
        EXPECT_TRUE(platform::process_alive(wrapper));
        EXPECT_EQ(read_wrapper_pid("t").pid, wrapper);
#ifndef _WIN32
        EXPECT_EQ(testing::wrappers_of("t", home()), std::set<std::uint32_t>{wrapper});
#endif
        const Ran stop = zarn({"live", "stop", "t"});
        EXPECT_EQ(stop.out, "STOPPED: t pid=" + std::to_string(wrapper) + "\n") << stop.err;
    }
}

// An agent and an agent named after its psyche perch, started at the same moment, round after
// round with either one asked first: one lock covers both names, so exactly one of them starts,
// the other is told the name is taken, and one wrapper serves one perch.
TEST_F(LiveLifecycleWrapperE2E, StartsOfAnIdAndItsPsycheNameTogetherLeaveOneWrapper) {
    for (int round = 0; round < 4; ++round) {
        const std::string id = "r" + std::to_string(round);
        const std::string psyche = id + "-psyche";
        SCOPED_TRACE(id);
        std::vector<std::vector<std::string>> starts = {
            {"live", "start", id, "--period", "600"}, {"live", "start", psyche, "--period", "600"}};
        if (round % 2 == 1) std::swap(starts[0], starts[1]);
        const auto ended = start_together(id, starts);

        std::optional<std::string> winner;
        std::uint32_t wrapper = 0;
        std::size_t collisions = 0;
        for (std::size_t i = 0; i < ended.size(); ++i) {
            const std::string& who = starts[i][2];
            const Ran& r = ended[i];
            const std::string word = "STARTED: " + who + " pid=";
            if (r.out.rfind(word, 0) == 0) {
                EXPECT_EQ(r.code, 0) << r.err;
                EXPECT_FALSE(winner.has_value()) << "both started";
                winner = who;
                wrapper = static_cast<std::uint32_t>(std::stoul(r.out.substr(word.size())));
                reaper_->track(wrapper);
            } else {
                EXPECT_EQ(r.code, 1) << r.out;
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.err.rfind("COLLISION: ", 0), 0u) << r.err;
                ++collisions;
            }
        }
        ASSERT_TRUE(winner.has_value());
        EXPECT_EQ(collisions, 1u);
        EXPECT_EQ(read_wrapper_pid(*winner).pid, wrapper);
        const std::string loser = *winner == id ? psyche : id;
        EXPECT_EQ(read_wrapper_pid(loser).state, PidFileState::None);
        // The winner's psyche perch is its Psyche's, and nothing made the loser's.
        const auto psyche_record = read_info_json(info_file(*winner + "-psyche"));
        ASSERT_TRUE(psyche_record.ok());
        EXPECT_EQ(psyche_record->state, PerchState::Psyche);
#ifndef _WIN32
        std::set<std::uint32_t> running = testing::wrappers_of(id, home());
        running.merge(testing::wrappers_of(psyche, home()));
        EXPECT_EQ(running, std::set<std::uint32_t>{wrapper});
#endif
        const Ran stop = zarn({"live", "stop", *winner});
        EXPECT_EQ(stop.out, "STOPPED: " + *winner + " pid=" + std::to_string(wrapper) + "\n")
            << stop.err;
    }
}

// Starts, revives and stops of one agent at once, in every order the machine picks: every
// wrapper a start reported is ended by the stops or named by the pid file, so afterwards at most
// the named one runs, and a last stop leaves none.
TEST_F(LiveLifecycleWrapperE2E, StartsRacingStopsLeaveAtMostTheNamedWrapper) {
    // An agent that exists already: a stop that comes before every start finds it stopped,
    // which is no failure.
    testing::plant_live_self("t", "2b3c4d5e-1111-4222-8333-944455556666");
    std::vector<std::future<Ran>> runs;
    for (int i = 0; i < 3; ++i) {
        for (const char* verb : {"start", "stop", "revive"}) {
            std::vector<std::string> args{"live", verb, "t"};
            if (std::string(verb) != "stop") {
                args.insert(args.end(), {"--period", "600"});
            }
            runs.push_back(testing::run_zarn_async(args, std::nullopt, project_));
        }
    }
    std::set<std::uint32_t> started;
    for (auto& run : runs) {
        const Ran r = run.get();
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        if (auto pid = started_pid(r.out)) {
            reaper_->track(*pid);
            started.insert(*pid);
        }
    }
    ASSERT_FALSE(started.empty());
    const auto named = read_wrapper_pid("t");
    for (const auto pid : started) {
        if (named.state == PidFileState::Pid && pid == named.pid) continue;
        // A wrapper that nothing names must be gone: no later stop could find it.
        EXPECT_TRUE(eventually([&] { return !platform::process_alive(pid); }, 10s)) << pid;
    }
#ifndef _WIN32
    const auto running = testing::wrappers_of("t", home());
    EXPECT_LE(running.size(), 1u);
    if (!running.empty()) {
        ASSERT_EQ(named.state, PidFileState::Pid);
        EXPECT_EQ(running, std::set<std::uint32_t>{named.pid});
    }
#endif

    const Ran stop = zarn({"live", "stop", "t"});
    EXPECT_EQ(stop.code, 0) << stop.err;
    for (const auto pid : started) EXPECT_FALSE(platform::process_alive(pid)) << pid;
    EXPECT_EQ(read_wrapper_pid("t").state, PidFileState::None);
#ifndef _WIN32
    EXPECT_TRUE(testing::wrappers_of("t", home()).empty());
#endif
}

}  // namespace live_lifecycle_wrapper_e2e_test
}  // namespace zarn
