// Messages sent by the real `zarn` program: which way each one took, and that it arrived once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/messaging/listener.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/process/process_lookup.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "support/e2e.h"
#include "support/spool_drains.h"
#include "support/test_env.h"
#include "support/wine_start.h"
#include "zarn/send.h"

namespace zarn {
namespace delivery_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::DEAD_PID;
using testing::eventually;
using testing::Ran;
using testing::refused_address;
using testing::run_zarn;

// A listener in the test process, served by a thread of its own, that counts what it takes and
// what it refuses.
class BackgroundListener {
  public:
    explicit BackgroundListener(const std::string& id)
        : listener_(Listener::bind(id, 100ms).value()) {
        thread_ = std::thread([this] {
            while (!stop_) {
                const Served s =
                    listener_.serve_one(Clock::now() + 100ms, [this](const std::string& t) {
                        std::lock_guard<std::mutex> lock(mu_);
                        texts_.push_back(t);
                        return true;
                    });
                if (s == Served::NotTaken) ++refused_;
            }
        });
    }
    ~BackgroundListener() {
        stop_ = true;
        thread_.join();
    }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> lock(mu_);
        return texts_;
    }
    int refused() const { return refused_; }

  private:
    Listener listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> refused_{0};
    std::mutex mu_;
    std::vector<std::string> texts_;
    std::thread thread_;
};

// A listener in a process of its own that passes for this tool (a `zarn send` hands frames to
// nothing else), writing what it takes to a file, one line each with line feeds shown as '|'.
class ToolListener {
  public:
    ToolListener(const fs::path& exe, const std::string& id, const fs::path& dir)
        : out_(dir / (std::string("taken-").append(id))),
          stop_(dir / (std::string("stop-").append(id))) {
        platform::SpawnSpec spec;
        spec.exe = exe;
        spec.args = {id, platform::path_to_utf8(out_), "0", platform::path_to_utf8(stop_)};
        pid_ = testing::start_child(spec).value();
        EXPECT_TRUE(eventually([&] { return lookup_pid(id, zarnery_dir()) == pid_; }, 20s));
    }
    ~ToolListener() {
        testing::write_file(stop_, "");
        eventually([&] { return !is_process_alive(pid_); }, 20s);
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        if (!fs::exists(out_)) return out;
        std::istringstream lines(testing::read_file(out_));
        for (std::string line; std::getline(lines, line);) {
            for (char& c : line) {
                if (c == '|') c = '\n';
            }
            out.push_back(line);
        }
        return out;
    }

  private:
    fs::path out_, stop_;
    std::uint32_t pid_ = 0;
};

class DeliveryE2E : public testing::HomeTest {
  protected:
    fs::path z() { return zarnery_dir(); }

    // Senders hand frames only to a process of this tool, so the stand-in listener runs as a copy
    // under the tool's own file name.
    fs::path listener_as_tool() {
        const fs::path copy = tmp() / "bin" / testing::zarn_exe().filename();
        if (!fs::exists(copy)) {
            fs::create_directories(copy.parent_path());
            fs::copy_file(testing::fake_exe("frame_listener"), copy);
        }
        return copy;
    }

    std::vector<std::string> drained(const std::string& id) {
        if (!fs::exists(z() / id / "spool.db")) return {};
        return drain_all(id, z()).value();
    }
};

enum class Target { Unregistered, Unparsable, RefusedDeadPid, RefusedLivePid, Listening };

TEST_F(DeliveryE2E, EachWayDeliversTheSameTextOnce) {
    struct Case {
        const char* name;
        Target target;
        bool row_stays;
    };
    const Case cases[] = {
        {"no registration", Target::Unregistered, false},
        {"unparsable address", Target::Unparsable, true},
        {"refused port, registered process gone", Target::RefusedDeadPid, false},
        {"refused port, registered process alive", Target::RefusedLivePid, true},
        {"listening", Target::Listening, true},
    };
    const std::string body = "first line\n<second> & \"third\"";
    const std::string expected = "__REPLY_TO__:me\n" + body;
    for (const auto& c : cases) {
        const std::string target = std::string("t").append(std::to_string(&c - cases));
        std::unique_ptr<ToolListener> listener;
        switch (c.target) {
            case Target::Unregistered:
                break;
            case Target::Unparsable:
                testing::add_registry_row(target, "127.0.0.1", DEAD_PID);
                break;
            case Target::RefusedDeadPid:
                testing::add_registry_row(target, refused_address(), DEAD_PID);
                break;
            case Target::RefusedLivePid:
                testing::add_registry_row(target, refused_address(),
                                          static_cast<std::uint32_t>(platform::current_pid()));
                break;
            case Target::Listening:
                listener = std::make_unique<ToolListener>(listener_as_tool(), target, tmp());
                break;
        }
        const Ran r = run_zarn({"send", target, "me"}, body + "\n");
        EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(lookup_address(target, z()).has_value(), c.row_stays) << c.name;

        std::vector<std::string> got;
        bool over_tcp = false;
        // A message the listener took was printed before the sender could count it delivered,
        // so by now it is in the list.
        if (listener) {
            for (const std::string& t : listener->texts()) got.push_back(t.substr(0, t.size() - 1));
            over_tcp = !got.empty();
            listener.reset();
        }
        for (const std::string& t : drained(target)) got.push_back(t);
        // Once, by one way or the other, with the same text.
        EXPECT_EQ(got, std::vector<std::string>{expected}) << c.name;
        if (c.target == Target::Listening) {
            // Under wine the owner of another process's connection is often unknown, so the
            // listener refuses it and the message comes by the spool; elsewhere it is a frame.
            if (!platform::is_windows()) {
                EXPECT_TRUE(over_tcp) << c.name;
            }
        } else {
            EXPECT_TRUE(fs::exists(z() / target / ".has-messages")) << c.name;
        }
    }
}

TEST_F(DeliveryE2E, DeferredAndRefusedInputFromTheCommandLine) {
    BackgroundListener listener("bob");
    EXPECT_EQ(run_zarn({"send", "bob", "me", "--deferred"}, "later\n").code, 0);
    const Ran nothing = run_zarn({"deliver", "bob", "me"}, "");
    EXPECT_EQ(nothing.code, 1);
    EXPECT_EQ(nothing.err, "SEND-FAILED: pipe the message on standard input\n");
    const Ran empty = run_zarn({"send", "bob", "me"}, "\n");
    EXPECT_EQ(empty.code, 1);
    EXPECT_EQ(empty.err, "SEND-FAILED: the message is empty\n");
    const Ran bad = run_zarn({"reply", "../bob"}, "x\n");
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err.rfind("SEND-FAILED: invalid agent_id '../bob'", 0), 0u) << bad.err;
    // A frame would have been taken before its sender ended, so nothing can still come.
    EXPECT_TRUE(listener.texts().empty());
    auto rows = peek_all("bob", z()).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "later");
}

// 16 senders keep sending while the target's listener dies abruptly twice (no clean-up, as if
// killed) and is started again. Every message must arrive: taken by a listener, or spooled by
// its sender after a reset or a refused connection.
TEST_F(DeliveryE2E, ListenersThatDieAbruptlyLoseNothing) {
    // Under wine a listener seldom learns who owns another process's connection, refuses it,
    // and every message goes the slow way through the spool: minutes spent on a path the other
    // tests already cover.
    if (platform::is_windows()) GTEST_SKIP() << "frames between processes are refused under wine";
    constexpr int SENDERS = 16;
    constexpr int EACH = 200;
    const fs::path taken_file = tmp() / "taken.txt";
    const fs::path stop_file = tmp() / "stop";
    // However the test ends, the last listener sees its stop file and ends.
    struct Stopper {
        fs::path file;
        ~Stopper() { testing::write_file(file, ""); }
    } stopper{stop_file};
    const auto start_listener = [&](long die_after_ms) -> std::uint32_t {
        platform::SpawnSpec spec;
        spec.exe = listener_as_tool();
        spec.args = {"bob", platform::path_to_utf8(taken_file), std::to_string(die_after_ms),
                     platform::path_to_utf8(stop_file)};
        auto pid = testing::start_child(spec);
        EXPECT_TRUE(pid.ok());
        EXPECT_TRUE(eventually([&] { return lookup_pid("bob", z()) == *pid; }));
        return *pid;
    };

    std::uint32_t pid = start_listener(400);
    std::atomic<int> failures{0};
    std::atomic<int> sends{0};
    std::atomic<int> done_senders{0};
    std::vector<std::thread> senders;
    for (int k = 0; k < SENDERS; ++k) {
        senders.emplace_back([&, k] {
            for (int i = 0; i < EACH; ++i) {
                const std::string id = std::string("m-")
                                           .append(std::to_string(k))
                                           .append("-")
                                           .append(std::to_string(i));
                if (!deliver_message("bob", std::string("s").append(std::to_string(k)), id))
                    ++failures;
                ++sends;
                std::this_thread::sleep_for(8ms);
            }
            ++done_senders;
        });
    }
    for (long next_life : {500L, 0L}) {
        EXPECT_TRUE(eventually([&] { return !is_process_alive(pid); }));
        // An outage: every sender meets the dead registration at least about once.
        const int before = sends.load();
        EXPECT_TRUE(eventually([&] { return sends.load() >= before + SENDERS; }));
        EXPECT_LT(done_senders.load(), SENDERS) << "the senders finished before the listener died";
        pid = start_listener(next_life);
    }
    for (auto& t : senders) t.join();
    testing::write_file(stop_file, "");
    EXPECT_TRUE(eventually([&] { return !is_process_alive(pid); }));
    EXPECT_EQ(failures.load(), 0);

    std::map<std::string, int> by_listener;
    std::map<std::string, int> by_spool;
    std::istringstream lines(testing::read_file(taken_file));
    for (std::string line; std::getline(lines, line);) {
        // "__REPLY_TO__:sK|m-K-I|": the frame's text with its line feeds shown as '|'
        for (char& c : line) {
            if (c == '|') c = '\n';
        }
        const FrameMessage m = split_message_text(line.substr(0, line.size() - 1));
        ++by_listener[m.body];
    }
    for (const std::string& t : drained("bob")) ++by_spool[split_message_text(t).body];

    int missing = 0, printed_twice = 0, both_ways = 0;
    for (int k = 0; k < SENDERS; ++k) {
        for (int i = 0; i < EACH; ++i) {
            const std::string id = "m-" + std::to_string(k) + "-" + std::to_string(i);
            const int l = by_listener.count(id) ? by_listener[id] : 0;
            const int s = by_spool.count(id) ? by_spool[id] : 0;
            if (l + s == 0) ++missing;
            if (l > 1 || s > 1) ++printed_twice;
            if (l == 1 && s == 1) ++both_ways;
        }
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(printed_twice, 0);
    // A listener that dies after printing a frame but before its acknowledgement leaves the
    // sender to spool it too: by design a rare duplicate rather than a loss, at most one per death.
    EXPECT_LE(both_ways, 2);
    EXPECT_EQ(by_listener.size() + by_spool.size() - both_ways,
              static_cast<std::size_t>(SENDERS * EACH));
    // Both ways were really taken.
    EXPECT_GT(by_listener.size(), 0u);
    EXPECT_GT(by_spool.size(), 0u);
}

// A sender that finds the perch's record naming no running listener stores the message without
// a look at the registry. A listener starting at that moment registers, then writes its record,
// then drains its spool on every pass: whichever of its steps the senders meet, each message
// arrives once. Each round lets the senders and the listener's start go at the same instant.
TEST_F(DeliveryE2E, SendsRacingAListenersStartEachArriveOnce) {
    constexpr int ROUNDS = 12;
    constexpr int SENDERS = 4;
    for (int round = 0; round < ROUNDS; ++round) {
        const std::string id = "race" + std::to_string(round);
        SCOPED_TRACE(id);
        // As an ended listener leaves a perch: its record names a process that is gone.
        fs::create_directories(perch_dir(id));
        ASSERT_TRUE(
            write_info_json(info_file(id),
                            InfoJson::create(id, "listen", DEAD_PID, synthetic_session_id(),
                                             PerchState::Listener, std::nullopt, std::nullopt))
                .ok());
        std::vector<std::string> expected;
        for (int k = 0; k < SENDERS; ++k) {
            expected.push_back(
                testing::msg_line("s" + std::to_string(k), id + " from " + std::to_string(k)));
        }

        testing::StartGate go(SENDERS + 1);
        std::unique_ptr<testing::BackgroundZarn> listener;
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            go.arrive_and_wait();
            listener = std::make_unique<testing::BackgroundZarn>(
                tmp() / (id + ".out"), std::vector<std::string>{"poll", id, "listen"});
        });
        for (int k = 0; k < SENDERS; ++k) {
            threads.emplace_back([&, k] {
                go.arrive_and_wait();
                const std::string from = "s" + std::to_string(k);
                auto route = deliver_message(id, from, id + " from " + std::to_string(k));
                if (!route) {
                    ++failures;
                    ADD_FAILURE() << from << ": " << route.error().message;
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_TRUE(eventually([&] { return listener->lines().size() >= SENDERS; }));
        // Its orderly end: nothing it still holds is printed twice or dropped.
        listener->kill();
        std::vector<std::string> got;
        for (const std::string& line : listener->lines()) got.push_back(line + "\n");
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
        const auto pending = pending_count(id, z());
        ASSERT_TRUE(pending.ok()) << pending.error().message;
        EXPECT_EQ(*pending, 0);
    }
}

// A listener serves only its own user: a sender running as someone else is reset before
// anything is read, and its message lands in the spool instead.
TEST_F(DeliveryE2E, APeerOfAnotherUserIsRefused) {
    if (platform::is_windows()) GTEST_SKIP() << "needs a second user account";
    const auto setpriv = platform::find_program("setpriv");
    if (!setpriv) GTEST_SKIP() << "setpriv is not installed";
    const auto env = platform::find_program("env");
    const auto chown = platform::find_program("chown");
    if (!env || !chown) GTEST_SKIP() << "env or chown is not installed";
    BackgroundListener listener("bob");
    // The stranger keeps a home of its own (ours it would refuse as another user's), and its
    // registry sends it to our listener.
    const fs::path theirs = tmp() / "stranger";
    const auto ours = lookup_registration("bob", z());
    ASSERT_TRUE(ours);
    fs::create_directories(theirs / "zarnery");
    ASSERT_TRUE(register_agent("bob", ours->address, theirs / "zarnery").ok());
    // It runs a copy of zarn of its own: the build may lie where only we may go (a clone in
    // root's home), which would make this test skip instead of run.
    const fs::path their_zarn = theirs / testing::zarn_exe().filename();
    fs::copy_file(testing::zarn_exe(), their_zarn);
    platform::SpawnSpec give;
    give.exe = *chown;
    give.args = {"-R", "65534:65534", platform::path_to_utf8(theirs)};
    const auto given = testing::run_child(give, std::nullopt);
    if (!given || given->exit_code != 0)
        GTEST_SKIP() << "cannot give a folder to another user (not root?)";
    const std::vector<std::string> as_stranger{"--reuid=65534",
                                               "--regid=65534",
                                               "--clear-groups",
                                               platform::path_to_utf8(*env),
                                               "MIVO_HOME=" + platform::path_to_utf8(theirs),
                                               platform::path_to_utf8(their_zarn)};
    const auto stranger_runs = [&](std::vector<std::string> args, const std::string& input) {
        args.insert(args.begin(), as_stranger.begin(), as_stranger.end());
        return testing::run_program(*setpriv, args, input);
    };
    const Ran probe = stranger_runs({"--version"}, "");
    if (probe.code != 0) GTEST_SKIP() << "cannot run as another user (not root?): " << probe.err;

    const Ran r = stranger_runs({"send", "bob", "me"}, "from a stranger\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(listener.texts().empty());
    // The sender turns away first (the listener is neither a process of this tool nor of its
    // user), so whether the listener saw the connection at all is not fixed; its own refusal of
    // a stranger's frame is shown where a stranger does write one.
    EXPECT_TRUE(drained("bob").empty());
    EXPECT_EQ(drain_all("bob", theirs / "zarnery").value(),
              std::vector<std::string>{"__REPLY_TO__:me\nfrom a stranger"});
}

}  // namespace delivery_e2e_test
}  // namespace zarn
