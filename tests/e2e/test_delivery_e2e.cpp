// Messages sent by the real `zarn` program: which way each one took, and that it arrived once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <mutex>
#include <thread>

#include "common/messaging/listener.h"
#include "common/process/process_lookup.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/home/zarnery.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "support/test_env.h"
#include "zarn/send.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t DEAD_PID = 4294967291u;  // never a live process on either system

struct Ran {
    int code = -1;
    std::string out, err;
};

Ran run_zarn(const std::vector<std::string>& args, const std::string& input,
             const std::optional<fs::path>& wrapper = std::nullopt,
             const std::vector<std::string>& wrapper_args = {}) {
    platform::SpawnSpec spec;
    spec.exe = wrapper ? *wrapper : testing::zarn_exe();
    if (wrapper) {
        spec.args = wrapper_args;
        spec.args.push_back(platform::path_to_utf8(testing::zarn_exe()));
    }
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    auto r = platform::run_piped(spec, input);
    if (!r) return {-1, "", r.error().message};
    return {r->exit_code, r->out, r->err};
}

// A listener in the test process, served by a thread of its own, that counts what it takes and
// what it refuses.
class BackgroundListener {
public:
    explicit BackgroundListener(const std::string& id) : listener_(Listener::bind(id, 100ms).value()) {
        thread_ = std::thread([this] {
            while (!stop_) {
                const Served s = listener_.serve_one(Clock::now() + 100ms, [this](const std::string& t) {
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

std::string refused_address() {
    auto s = platform::listen_loopback();
    return format_socket_address(*platform::local_address(*s));
}

class DeliveryE2E : public testing::HomeTest {
protected:
    fs::path z() { return zarnery_dir(); }

    void registry_row(const std::string& id, const std::string& address, std::uint32_t pid) {
        auto db = open_registry(z());
        ASSERT_TRUE(db->prepare("INSERT OR REPLACE INTO agents VALUES (?1, ?2, ?3, 'then')")
                        ->bind(1, id)
                        .bind(2, address)
                        .bind(3, std::int64_t{pid})
                        .run()
                        .ok());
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
        const std::string target = "t" + std::to_string(&c - cases);
        std::unique_ptr<BackgroundListener> listener;
        switch (c.target) {
            case Target::Unregistered: break;
            case Target::Unparsable: registry_row(target, "127.0.0.1", DEAD_PID); break;
            case Target::RefusedDeadPid: registry_row(target, refused_address(), DEAD_PID); break;
            case Target::RefusedLivePid:
                registry_row(target, refused_address(), static_cast<std::uint32_t>(platform::current_pid()));
                break;
            case Target::Listening: listener = std::make_unique<BackgroundListener>(target); break;
        }
        const Ran r = run_zarn({"send", target, "me"}, body + "\n");
        EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(lookup_address(target, z()).has_value(), c.row_stays) << c.name;

        std::vector<std::string> got;
        bool over_tcp = false;
        if (listener) {
            std::this_thread::sleep_for(200ms);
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
    const Ran empty = run_zarn({"deliver", "bob", "me"}, "");
    EXPECT_EQ(empty.code, 1);
    EXPECT_EQ(empty.err, "SEND-FAILED: pipe the message on standard input\n");
    const Ran bad = run_zarn({"reply", "../bob"}, "x\n");
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err.rfind("SEND-FAILED: invalid agent_id '../bob'", 0), 0u) << bad.err;
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(listener.texts().empty());
    auto rows = peek_all("bob", z()).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "later");
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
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
        spec.exe = testing::fake_exe("frame_listener");
        spec.args = {"bob", platform::path_to_utf8(taken_file), std::to_string(die_after_ms),
                     platform::path_to_utf8(stop_file)};
        auto pid = platform::start_detached(spec);
        EXPECT_TRUE(pid.ok());
        EXPECT_TRUE(wait_until([&] { return lookup_pid("bob", z()) == *pid; }));
        return *pid;
    };

    std::uint32_t pid = start_listener(400);
    std::atomic<int> failures{0};
    std::atomic<int> done_senders{0};
    std::vector<std::thread> senders;
    for (int k = 0; k < SENDERS; ++k) {
        senders.emplace_back([&, k] {
            for (int i = 0; i < EACH; ++i) {
                const std::string id = "m-" + std::to_string(k) + "-" + std::to_string(i);
                if (!deliver_message("bob", "s" + std::to_string(k), id)) ++failures;
                std::this_thread::sleep_for(8ms);
            }
            ++done_senders;
        });
    }
    for (long next_life : {500L, 0L}) {
        EXPECT_TRUE(wait_until([&] { return !is_process_alive(pid); }));
        std::this_thread::sleep_for(100ms);  // an outage: senders meet a dead registration
        EXPECT_LT(done_senders.load(), SENDERS) << "the senders finished before the listener died";
        pid = start_listener(next_life);
    }
    for (auto& t : senders) t.join();
    testing::write_file(stop_file, "");
    EXPECT_TRUE(wait_until([&] { return !is_process_alive(pid); }));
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
    EXPECT_EQ(by_listener.size() + by_spool.size() - both_ways, static_cast<std::size_t>(SENDERS * EACH));
    // Both ways were really taken.
    EXPECT_GT(by_listener.size(), 0u);
    EXPECT_GT(by_spool.size(), 0u);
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
    platform::SpawnSpec give;
    give.exe = *chown;
    give.args = {"-R", "65534:65534", platform::path_to_utf8(theirs)};
    const auto given = platform::run_piped(give, std::nullopt);
    if (!given || given->exit_code != 0) GTEST_SKIP() << "cannot give a folder to another user (not root?)";
    const std::vector<std::string> as_stranger{"--reuid=65534", "--regid=65534", "--clear-groups",
                                               platform::path_to_utf8(*env),
                                               "MIVO_HOME=" + platform::path_to_utf8(theirs)};
    const Ran probe = run_zarn({"--version"}, "", *setpriv, as_stranger);
    if (probe.code != 0) GTEST_SKIP() << "cannot run as another user (not root?): " << probe.err;

    const Ran r = run_zarn({"send", "bob", "me"}, "from a stranger\n", *setpriv, as_stranger);
    EXPECT_EQ(r.code, 0) << r.err;
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(listener.texts().empty());
    EXPECT_GE(listener.refused(), 1);  // it did connect, and was turned away
    EXPECT_TRUE(drained("bob").empty());
    EXPECT_EQ(drain_all("bob", theirs / "zarnery").value(),
              std::vector<std::string>{"__REPLY_TO__:me\nfrom a stranger"});
}

}  // namespace
}  // namespace zarn
