// Faults from outside, with the real `zarn` program: a disk that fills up or turns read-only
// under a send, damaged spool and registry databases, processes killed in the middle of a
// burst, and peers that announce more than they send or send nothing at all. What must hold
// throughout: a send that reports success has its message delivered or stored, a failure is
// reported as one, nothing half-written is left behind, and nothing is handed over twice.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/home/zarnery.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "support/e2e.h"
#include "support/test_env.h"
#include "util/net_address.h"

namespace zarn {
namespace faults_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::eventually;
using testing::Ran;
using testing::run_system;
using testing::run_zarn;

Ran send(const std::string& target, const std::string& from, const std::string& body) {
    return run_zarn({"send", target, from}, body);
}

// Bodies of the messages still waiting in a perch's spool, oldest first.
std::vector<std::string> spooled_bodies(const std::string& id) {
    auto rows = peek_all(id, zarnery_dir());
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().message);
    std::vector<std::string> out;
    if (rows.ok()) {
        for (const auto& r : *rows) out.push_back(r.body);
    }
    return out;
}

// A small file system of its own (a tmpfs), so a test can fill it or turn it read-only without
// touching the machine's disks. Mounting needs root; `why_not` says what was missing.
class SmallDisk {
  public:
    explicit SmallDisk(const fs::path& where) : dir_(where) {
        fs::create_directories(dir_);
        if (platform::is_windows()) {
            why_not_ = "no tmpfs on Windows";
            return;
        }
        auto r = run_system("mount", {"-t", "tmpfs", "-o", "size=512k", "tmpfs", dir_.string()});
        if (!r)
            why_not_ = "no mount program";
        else if (r->code != 0)
            why_not_ = "mounting a tmpfs needs root: " + r->err;
        else
            mounted_ = true;
    }
    ~SmallDisk() {
        if (!mounted_) return;
        (void)run_system("mount", {"-o", "remount,rw", dir_.string()});
        (void)run_system("umount", {dir_.string()});
    }
    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    const fs::path& dir() const { return dir_; }

    // Writes a filler file until the disk refuses more.
    void fill() {
        std::ofstream f(dir_ / "filler", std::ios::binary);
        const std::string chunk(4096, 'f');
        while (f.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && f.flush()) {
        }
    }
    void unfill() { fs::remove(dir_ / "filler"); }
    bool set_read_only(bool ro) {
        auto r = run_system("mount", {"-o", ro ? "remount,ro" : "remount,rw", dir_.string()});
        return r && r->code == 0;
    }

  private:
    fs::path dir_;
    bool mounted_ = false;
    std::string why_not_;
};

class Faults : public testing::HomeTest {};

// The target has no listener, so every send goes to its spool on the small disk.
TEST_F(Faults, FullDiskFailsTheSendLoudlyAndLeavesNoHalfMessage) {
    SmallDisk disk(tmp() / "disk");
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    platform::env_set("MIVO_HOME", platform::path_to_utf8(disk.dir() / "home"));

    ASSERT_EQ(send("b1", "a1", "before").code, 0);
    disk.fill();
    const std::string big(64 * 1024, 'x');
    for (int k = 0; k < 3; ++k) {
        const Ran r = send("b1", "a1", "while-full-" + std::to_string(k) + big);
        EXPECT_EQ(r.code, 1) << "a send onto a full disk must report its failure";
        EXPECT_NE(r.err.find("SEND-FAILED"), std::string::npos) << r.err;
    }
    disk.unfill();
    const Ran after = send("b1", "a1", "after");
    EXPECT_EQ(after.code, 0) << after.err;
    EXPECT_EQ(spooled_bodies("b1"), (std::vector<std::string>{"before", "after"}));
}

TEST_F(Faults, ReadOnlyHomeFailsTheSendLoudlyAndTheNextSendWorks) {
    SmallDisk disk(tmp() / "disk");
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    platform::env_set("MIVO_HOME", platform::path_to_utf8(disk.dir() / "home"));

    ASSERT_EQ(send("b1", "a1", "before").code, 0);
    ASSERT_TRUE(disk.set_read_only(true));
    const Ran r = send("b1", "a1", "while-read-only");
    EXPECT_EQ(r.code, 1) << "a send into a read-only home must report its failure";
    EXPECT_NE(r.err.find("SEND-FAILED"), std::string::npos) << r.err;
    ASSERT_TRUE(disk.set_read_only(false));
    EXPECT_EQ(send("b1", "a1", "after").code, 0);
    EXPECT_EQ(spooled_bodies("b1"), (std::vector<std::string>{"before", "after"}));
}

// Without root there is no tmpfs, but a spool file the user may not write stands for a
// read-only home just as well.
TEST_F(Faults, ReadOnlySpoolFileFailsTheSendLoudly) {
    ASSERT_EQ(send("b1", "a1", "before").code, 0);
    const fs::path db = zarnery_dir() / "b1" / "spool.db";
    fs::permissions(db, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const bool writable = static_cast<bool>(std::ofstream(db, std::ios::binary | std::ios::app));
    if (writable) {
        fs::permissions(db, fs::perms::owner_write, fs::perm_options::add);
        GTEST_SKIP() << "read-only permissions do not stop this user's writes (root, or a file "
                        "system that ignores them)";
    }
    const Ran r = send("b1", "a1", "while-read-only");
    fs::permissions(db, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("SEND-FAILED"), std::string::npos) << r.err;
    EXPECT_EQ(send("b1", "a1", "after").code, 0);
    EXPECT_EQ(spooled_bodies("b1"), (std::vector<std::string>{"before", "after"}));
}

std::string sqlite_header_then(const std::string& rest) {
    return std::string("SQLite format 3\0", 16) + rest;
}

struct Damage {
    const char* name;
    std::string bytes;
};

// Replaces a database with damaged bytes, together with its journal side files (which would
// otherwise still hold every page and keep the database readable).
void damage(const fs::path& db, const std::string& bytes) {
    fs::remove(fs::path(db).concat("-wal"));
    fs::remove(fs::path(db).concat("-shm"));
    testing::write_file(db, bytes);
}

std::vector<Damage> damaged_databases() {
    return {
        {"text", "this is not a database at all\n"},
        {"header then garbage", sqlite_header_then(std::string(4080, '\x5a'))},
        {"header cut short", sqlite_header_then("\x10\x00")},
        {"zero page", std::string(4096, '\0')},
    };
}

// A damaged spool: the send either stores the message where it can be read back, or reports
// that it could not. It never reports success for a message that went nowhere.
TEST_F(Faults, DamagedSpoolNeverSwallowsAMessage) {
    for (const auto& d : damaged_databases()) {
        SCOPED_TRACE(d.name);
        const fs::path perch = zarnery_dir() / "b1";
        fs::remove_all(perch);
        fs::create_directories(perch);
        testing::write_file(perch / "spool.db", d.bytes);
        const Ran r = send("b1", "a1", std::string("msg-") + d.name);
        ASSERT_NE(r.code, -1) << "the sender crashed: " << r.err;
        if (r.code == 0) {
            auto rows = peek_all("b1", zarnery_dir());
            ASSERT_TRUE(rows.ok())
                << "reported as sent, but the spool cannot be read: " << rows.error().message;
            ASSERT_EQ(rows->size(), 1u);
            EXPECT_EQ(rows->front().body, std::string("msg-") + d.name);
        } else {
            EXPECT_EQ(r.code, 1);
            EXPECT_NE(r.err.find("SEND-FAILED"), std::string::npos) << r.err;
        }
    }
}

// A damaged registry reads as "nobody is listening": the message goes to the spool.
TEST_F(Faults, DamagedRegistryFallsBackToTheSpool) {
    for (const auto& d : damaged_databases()) {
        SCOPED_TRACE(d.name);
        fs::remove_all(zarnery_dir() / "c1");
        damage(zarnery_dir() / ".registry", d.bytes);
        const Ran r = send("c1", "a1", std::string("via-spool-") + d.name);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(spooled_bodies("c1"),
                  (std::vector<std::string>{std::string("via-spool-") + d.name}));
    }
}

bool has_line_starting(const std::string& text, const std::string& start) {
    return text.rfind(start, 0) == 0 || text.find("\n" + start) != std::string::npos;
}

// `doctor` names both damaged databases, and its repairs never throw a damaged spool away:
// it may still hold messages that a repair of the file could bring back.
TEST_F(Faults, DoctorNamesADamagedSpoolAndRegistryAndKeepsTheSpool) {
    ASSERT_EQ(send("b1", "a1", "kept").code, 0);
    const std::string spool_bytes = damaged_databases()[0].bytes;
    damage(zarnery_dir() / "b1" / "spool.db", spool_bytes);
    damage(zarnery_dir() / ".registry", damaged_databases()[1].bytes);

    const Ran d = run_zarn({"doctor"});
    EXPECT_EQ(d.code, 1) << d.out;
    EXPECT_TRUE(has_line_starting(d.out, "PROBLEM: spool b1")) << d.out;
    EXPECT_TRUE(has_line_starting(d.out, "PROBLEM: registry")) << d.out;

    const Ran fix = run_zarn({"doctor", "--fix"});
    EXPECT_NE(fix.code, -1) << fix.err;
    bool kept = false;
    for (const auto& e : fs::directory_iterator(zarnery_dir() / "b1")) {
        if (e.is_regular_file() && testing::read_file(e.path()) == spool_bytes) kept = true;
    }
    EXPECT_TRUE(kept) << "doctor --fix threw away a damaged spool";
}

// A `zarn poll` listener running in the background, its EVENT lines going to a file; ready once
// its own registration is there (a killed one leaves its row behind).
class BackgroundPoll {
  public:
    BackgroundPoll(const std::string& id, const fs::path& out,
                   std::optional<std::uint32_t> replacing = {})
        : run_(testing::start_listener(id, out, {"--timeout", "100"}, replacing,
                                       testing::RecordCheck::Ignored)) {
        if (auto seen = testing::wait_for_listener(id, std::chrono::seconds(15), replacing,
                                                   testing::RecordCheck::Ignored)) {
            pid_ = seen->pid;
            address_ = seen->address;
        }
    }
    void kill() {
        run_->kill();
        alive_ = false;
    }
    std::uint32_t pid() const { return pid_; }
    bool alive() const { return alive_ && pid_ != 0 && platform::process_alive(pid_); }
    const std::string& address() const { return address_; }
    std::string output() const { return run_->output(); }

  private:
    std::unique_ptr<testing::BackgroundZarn> run_;
    std::uint32_t pid_ = 0;
    bool alive_ = true;
    std::string address_;
};

// Counts each message body found in EVENT lines of a listener's output.
void count_bodies(const std::string& output, std::map<std::string, int>& seen) {
    std::size_t pos = 0;
    while (pos < output.size()) {
        std::size_t end = output.find('\n', pos);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(pos, end - pos);
        pos = end + 1;
        const std::size_t open = line.find("\">");
        const std::size_t close = line.rfind("</EVENT>");
        if (line.rfind("<EVENT type=\"msg\"", 0) != 0 || open == std::string::npos ||
            close == std::string::npos)
            continue;
        ++seen[line.substr(open + 2, close - open - 2)];
    }
}

// Zarn processes this test started directly (the senders); the listener's parent is the test
// child, so it is never among them.
std::vector<std::uint32_t> own_zarn_children() {
    std::vector<std::uint32_t> out;
    const auto snap = platform::process_snapshot();
    if (!snap) return out;
    const auto me = static_cast<std::uint32_t>(platform::current_pid());
    for (const auto& [pid, info] : *snap) {
        if (info.parent != me) continue;
        for (const auto& n : info.names) {
            if (n == "zarn" || n == "zarn.exe") {
                out.push_back(pid);
                break;
            }
        }
    }
    return out;
}

// The body of the last message line in a listener's output.
std::optional<std::string> last_body(const std::string& output) {
    std::map<std::string, int> one;
    std::optional<std::string> last;
    std::size_t pos = 0;
    while (pos < output.size()) {
        std::size_t end = output.find('\n', pos);
        if (end == std::string::npos) end = output.size();
        one.clear();
        count_bodies(output.substr(pos, end - pos), one);
        if (!one.empty()) last = one.begin()->first;
        pos = end + 1;
    }
    return last;
}

// Senders keep sending while, at random moments, the listener is killed and started again and
// senders are killed mid-send. Every message whose send reported success must be printed by a
// listener, or still wait in the spool; killed senders' messages may be missing.
// A listener prints a message and only then tells the sender (or the spool) it is done, so a
// kill between the two leaves the message to be printed again by the next listener: the one
// message that may show twice is the last one a killed listener printed. Any other double is a
// fault.
TEST_F(Faults, KillsDuringABurstLoseAndDoubleNothing) {
    const std::string target = "burst";
    constexpr int SENDERS = 6;
    // Under wine each process start takes long enough that the burst and its listener restarts
    // do not fit in the test's time.
    if (platform::is_windows()) GTEST_SKIP() << "process starts are too slow here for a kill burst";
    const bool slow_starts = false;
    const auto burst_end = std::chrono::steady_clock::now() + 5s;
    std::vector<std::unique_ptr<BackgroundPoll>> listeners;
    listeners.push_back(std::make_unique<BackgroundPoll>(target, tmp() / "out-0.txt"));
    ASSERT_TRUE(listeners.back()->alive());

    std::map<std::string, int> outcome;  // body -> the sender's exit code
    std::mutex outcome_mu;
    std::atomic<int> running{SENDERS};
    std::vector<std::thread> senders;
    for (int s = 0; s < SENDERS; ++s) {
        senders.emplace_back([&, s] {
            for (int j = 0; std::chrono::steady_clock::now() < burst_end; ++j) {
                const std::string body = "m-" + std::to_string(s) + "-" + std::to_string(j);
                const Ran r = send(target, std::string("s").append(std::to_string(s)), body);
                std::lock_guard<std::mutex> lock(outcome_mu);
                outcome[body] = r.code;
            }
            --running;
        });
    }

    // One thread kills senders wherever it finds them; this one kills the listener and starts a
    // new one.
    std::atomic<int> sender_kills{0};
    std::thread sender_killer([&] {
        std::mt19937 rng(7);
        while (running > 0) {
            auto kids = own_zarn_children();
            if (!kids.empty()) {
                const auto victim =
                    kids[std::uniform_int_distribution<std::size_t>(0, kids.size() - 1)(rng)];
                if (platform::end_process_guarded(victim, platform::EndScope::Process))
                    ++sender_kills;
            }
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::uniform_int_distribution<>(0, 30)(rng)));
        }
    });
    std::mt19937 rng(20261214);
    int listener_kills = 0;
    while (running > 0) {
        const int pause = slow_starts ? std::uniform_int_distribution<>(800, 2000)(rng)
                                      : std::uniform_int_distribution<>(20, 250)(rng);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        const std::uint32_t old = listeners.back()->pid();
        listeners.back()->kill();
        ++listener_kills;
        listeners.push_back(std::make_unique<BackgroundPoll>(
            target, tmp() / ("out-" + std::to_string(listeners.size()) + ".txt"), old));
    }
    sender_killer.join();
    for (auto& t : senders) t.join();
    listeners.back()->kill();

    // What waits in the spool now, before a last listener takes it, and how many messages took
    // the spool at all.
    std::map<std::string, int> seen;
    int waiting = 0;
    if (auto rows = peek_all(target, zarnery_dir()); rows.ok())
        waiting = static_cast<int>(rows->size());
    std::int64_t through_spool = 0;
    if (auto db = open_spool(target, zarnery_dir()); db.ok()) {
        if (auto st = db->prepare("SELECT COUNT(*) FROM messages"); st.ok()) {
            auto row = st->step();
            if (row.ok() && *row) through_spool = st->column_int64(0);
        }
    }
    const Ran last = run_zarn({"poll", target, "listen", "--pulse-interval", "2"});
    EXPECT_EQ(last.code, 0) << last.err;
    count_bodies(last.out, seen);
    for (auto& l : listeners) count_bodies(l->output(), seen);

    int sent = 0, failed = 0, killed = 0, delivered = 0, lost = 0, duplicated = 0;
    std::string lost_list, doubled_list;
    std::set<std::string> cut_short;  // the last message of each killed listener
    for (auto& l : listeners) {
        if (auto b = last_body(l->output())) cut_short.insert(*b);
    }
    int redelivered = 0;
    for (const auto& [body, code] : outcome) {
        const int times = seen.count(body) ? seen[body] : 0;
        if (times > 0) ++delivered;
        if (times == 2 && cut_short.count(body)) {
            ++redelivered;
        } else if (times > 1) {
            ++duplicated;
            doubled_list += " " + body;
        }
        if (code == 0) {
            ++sent;
            if (times == 0) {
                ++lost;
                lost_list += " " + body;
            }
        } else if (code == -1) {
            ++killed;
        } else {
            ++failed;
        }
    }
    std::cout << "burst: " << outcome.size() << " messages, " << sent << " sent, " << killed
              << " senders killed, " << failed << " sends failed, " << listener_kills
              << " listener kills, " << sender_kills.load() << " sender kills; delivered "
              << delivered << " (" << through_spool
              << " of them through the spool), still spooled when the senders were done " << waiting
              << ", lost " << lost << ", printed again after a listener kill " << redelivered
              << ", duplicated otherwise " << duplicated << "\n";
    EXPECT_EQ(lost, 0) << "lost:" << lost_list;
    EXPECT_EQ(duplicated, 0) << "printed twice:" << doubled_list;
    EXPECT_EQ(failed, 0) << "a send failed outright although the spool was writable";
    EXPECT_GT(listener_kills, 0);
    auto rows = peek_all(target, zarnery_dir());
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    EXPECT_TRUE(rows->empty()) << "the last listener left messages in the spool";
}

// A listener whose reader has stopped reading blocks in the middle of printing a spooled
// message, and is killed there (as `stop` or the end of a session does). The message it was
// printing must still reach the next listener: a message counts as delivered only once printed.
TEST_F(Faults, ListenerKilledWhilePrintingASpooledMessageLosesNothing) {
    const fs::path fifo = tmp() / "stalled-reader";
    auto made = run_system("mkfifo", {platform::path_to_utf8(fifo)});
    if (!made || made->code != 0) GTEST_SKIP() << "no named pipes here";

    // Each body is larger than a pipe holds, so the first one cannot be printed whole.
    std::vector<std::string> bodies;
    for (int k = 0; k < 3; ++k) {
        bodies.push_back("big-" + std::to_string(k) + "-" + std::string(200 * 1024, 'x'));
        ASSERT_EQ(send("stuck", "a1", bodies.back()).code, 0);
    }
    testing::BackgroundZarn listener(fifo, {"poll", "stuck", "listen", "--timeout", "100"});
    std::ifstream reader(fifo, std::ios::binary);  // opened, then left unread
    ASSERT_TRUE(
        testing::wait_for_listener("stuck", 15s, std::nullopt, testing::RecordCheck::Ignored));
    // It drains at once: the first row is claimed, and its printing blocks on the full pipe.
    ASSERT_TRUE(eventually([] {
        const auto left = pending_count("stuck", zarnery_dir());
        return left.ok() && *left == 2;
    }));
    listener.kill();
    ASSERT_TRUE(listener.finished());

    std::map<std::string, int> seen;
    const std::string stalled((std::istreambuf_iterator<char>(reader)),
                              std::istreambuf_iterator<char>());
    count_bodies(stalled, seen);
    const Ran next = run_zarn({"poll", "stuck", "listen", "--pulse-interval", "1"});
    EXPECT_EQ(next.code, 0) << next.err;
    count_bodies(next.out, seen);
    for (const auto& b : bodies)
        EXPECT_EQ(seen[b], 1) << b.substr(0, 6) << " printed " << seen[b] << " times";
}

// A listener whose spool is damaged still takes messages over its socket.
TEST_F(Faults, DamagedSpoolDoesNotStopTheListener) {
    fs::create_directories(zarnery_dir() / "l1");
    testing::write_file(zarnery_dir() / "l1" / "spool.db", damaged_databases()[1].bytes);
    BackgroundPoll listener("l1", tmp() / "out.txt");
    ASSERT_TRUE(listener.alive());
    const Ran r = send("l1", "a1", "over the socket");
    EXPECT_EQ(r.code, 0) << r.err;
    std::map<std::string, int> seen;
    eventually([&] {
        seen.clear();
        count_bodies(listener.output(), seen);
        return seen.count("over the socket") > 0;
    });
    EXPECT_EQ(seen["over the socket"], 1) << listener.output();
    EXPECT_TRUE(listener.alive());
}

// One peer announces 16 MiB and sends 10 bytes, another connects and sends nothing; both keep
// their connections open. The listener still takes an ordinary message in good time, and stays
// up.
TEST_F(Faults, StalledPeersDoNotStopTheListener) {
    BackgroundPoll listener("stall", tmp() / "out.txt");
    ASSERT_TRUE(listener.alive());
    const auto address = parse_socket_address(listener.address());
    ASSERT_TRUE(address.has_value()) << listener.address();

    auto liar = platform::connect_to(*address, 2000ms);
    ASSERT_TRUE(liar.ok());
    const std::string header = std::string("\x01\x00\x00\x00", 4) + "0123456789";
    ASSERT_TRUE(platform::send_all(*liar, header, std::chrono::steady_clock::now() + 2s).ok());
    auto silent = platform::connect_to(*address, 2000ms);
    ASSERT_TRUE(silent.ok());

    // A listener stuck on either peer would never print this; how long it gives a stalled peer
    // is its own bound, so the test sets no clock of its own on the arrival.
    const Ran r = send("stall", "a1", "after the stalled peers");
    EXPECT_EQ(r.code, 0) << r.err;
    std::map<std::string, int> seen;
    eventually([&] {
        seen.clear();
        count_bodies(listener.output(), seen);
        return seen.count("after the stalled peers") > 0;
    });
    EXPECT_EQ(seen["after the stalled peers"], 1) << listener.output();
    EXPECT_TRUE(listener.alive());

    // Both stalled peers were let go: each reads the end of its connection, not a wait forever.
    for (auto* peer : {&*liar, &*silent}) {
        char c;
        auto n = platform::recv_some(*peer, &c, 1, std::chrono::steady_clock::now() + 10s);
        EXPECT_TRUE(!n.ok() ? n.error().kind != ErrorKind::Timeout : *n == 0)
            << "the listener still holds a stalled peer";
    }
    // Both are gone, so nothing of the half frame can still be printed.
    EXPECT_EQ(listener.output().find("0123456789"), std::string::npos);
}

}  // namespace faults_e2e_test
}  // namespace zarn
