/*
 * Implements the end-to-end test helpers. One-shot runs go through run_program, which wraps
 * run_child in a SpawnSpec and turns a spawn failure into a Ran with code -1; run_zarn, run_system
 * and run_zarn_async are thin layers over it. BackgroundZarn starts the test child on a detached
 * thread that fills a Shared block guarded by a mutex and condition variable, while the test polls
 * the redirected output file and a pid file. kill() needs pid() to find the zarn process before it
 * can end it, and the destructor calls kill(). Every bounded wait goes through eventually, whose
 * limit slack stretches on Windows.
 */
#include "support/e2e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/messaging/event.h"
#include "common/messaging/registry.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "support/test_env.h"
#include "support/wine_start.h"
#include "util/net_address.h"

namespace zarn::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::chrono::milliseconds slack(std::chrono::milliseconds limit) {
    // Off Windows the limit stands as given; on Windows 5 s becomes 20 s, while 30 s would become
    // 120 s and is capped at 90 s.
    if (!platform::is_windows()) return limit;
    // At most 90 s: the run under wine ends a test program at 110 s, and a wait that gives up
    // before then lets the test print what it saw instead of being cut off silent.
    return std::min<std::chrono::milliseconds>(limit * 4, std::chrono::seconds(90));
}

std::uint32_t ended_pid() {
    platform::SpawnSpec spec;
    spec.exe = fake_exe("zarn_test_child");
    spec.args = {"exit", "0"};
    // The child exits at once with code 0, and waiting until process_alive turns false makes the
    // returned pid one that has surely ended.
    auto pid = start_child(spec);
    EXPECT_TRUE(pid.ok());
    // A failed start is already recorded by EXPECT_TRUE, so 0 is returned without waiting.
    if (!pid) return 0;
    EXPECT_TRUE(eventually([&] { return !platform::process_alive(*pid); }));
    return *pid;
}

std::string hook_command(const std::string& event) {
    auto doc = nlohmann::json::parse(
        read_file(platform::u8path(std::string(ZARN_SOURCE_DIR) + "/hooks/hooks.json")));
    for (auto& entry : doc.at("hooks").at(event)) {
        // Returns the command of the first hook found across the event's entries; an entry with an
        // empty hooks list is passed over, and an empty string comes back when none has one.
        // doc.at throws when the file lacks "hooks" or the event.
        for (auto& hook : entry.at("hooks")) return hook.at("command").get<std::string>();
    }
    return "";
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + slack(limit);
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

Ran run_program(const fs::path& exe, const std::vector<std::string>& args,
                const std::optional<std::string>& input, const std::optional<fs::path>& cwd) {
    platform::SpawnSpec spec;
    spec.exe = exe;
    spec.args = args;
    spec.cwd = cwd;
    auto r = run_child(spec, input);
    // A spawn failure becomes code -1 with empty output and the reason in err, so callers handle
    // it like any failed run.
    if (!r) return {-1, "", "spawn failed: " + r.error().message};
    return {r->exit_code, r->out, r->err};
}

std::optional<Ran> run_system(const std::string& name, const std::vector<std::string>& args,
                              const std::optional<std::string>& input) {
    const auto exe = platform::find_program(name);
    // nullopt only when the tool is not found; a found tool that fails to spawn still yields a Ran
    // with code -1.
    if (!exe) return std::nullopt;
    return run_program(*exe, args, input);
}

Ran run_zarn(const std::vector<std::string>& args, const std::optional<std::string>& input,
             const std::optional<fs::path>& cwd) {
    return run_program(zarn_exe(), args, input, cwd);
}

std::future<Ran> run_zarn_async(const std::vector<std::string>& args,
                                const std::optional<std::string>& input,
                                const std::optional<fs::path>& cwd) {
    // The lambda captures args, input and cwd by value, so the caller's objects may go away before
    // the thread runs.
    return std::async(std::launch::async,
                      [args, input, cwd] { return run_zarn(args, input, cwd); });
}

// Kept apart from the object, so a run that cannot be reaped in time can be left to its thread
// without that thread writing into freed memory.
struct BackgroundZarn::Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Ran ran;
};

namespace {

bool is_zarn_name(const std::string& name) {
    return name == "zarn" || name == "zarn.exe";
}

// The zarn process started directly below `parent`, if it is running.
std::optional<std::uint32_t> zarn_child_of(std::uint32_t parent) {
    // Takes one snapshot and returns the first pid whose parent is `parent` and which has any name
    // matching zarn; nullopt when the snapshot fails or no such child is listed.
    const auto table = platform::process_snapshot();
    if (!table) return std::nullopt;
    for (const auto& [pid, info] : *table) {
        if (info.parent != parent) continue;
        if (std::any_of(info.names.begin(), info.names.end(), is_zarn_name)) return pid;
    }
    return std::nullopt;
}

std::vector<std::string> complete_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Only text ended by a newline becomes a line: "a\nb\nc" gives {"a", "b"}, and the unfinished
    // "c" waits for a later read. A '\r' before the newline is kept.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        out.push_back(text.substr(start, nl - start));
    }
    return out;
}

// Numbers the pid files, so two runs given the same out_file get out.txt.pid-0 and out.txt.pid-1.
std::atomic<unsigned> run_counter{0};

}  // namespace

BackgroundZarn::BackgroundZarn(const fs::path& out_file, const std::vector<std::string>& args,
                               const std::optional<fs::path>& cwd)
    : out_file_(out_file), shared_(std::make_shared<Shared>()) {
    pid_file_ = fs::path(out_file).concat(".pid-" + std::to_string(run_counter.fetch_add(1)));
    // This only records a failure; the run is still started.
    EXPECT_EQ(std::find(args.begin(), args.end(), "--"), args.end())
        << "a background run cannot pass a lone \"--\"";
    // The test child writes its own id to one file, then sends its standard output to the other
    // and runs zarn sharing it.
    std::vector<std::string> child_args = {
        "to",  platform::path_to_utf8(pid_file_), "pid", "to", platform::path_to_utf8(out_file),
        "via", platform::path_to_utf8(zarn_exe())};
    // The zarn arguments are appended after the zarn path, unchanged.
    child_args.insert(child_args.end(), args.begin(), args.end());
    const fs::path child = fake_exe("zarn_test_child");
    // The thread owns its own shared_ptr to Shared and copies of the child path, arguments and
    // cwd, so nothing it touches belongs to this object; once detached, the destructor can return
    // even if the run is never reaped, and Shared is freed by whichever owner lets go last.
    std::thread([shared = shared_, child, child_args, cwd] {
        Ran ran = run_program(child, child_args, std::nullopt, cwd);
        std::lock_guard<std::mutex> lock(shared->mu);
        shared->ran = std::move(ran);
        // done and ran are set under the lock, and notify_all wakes wait_exit; finished() reads
        // done under the same lock.
        shared->done = true;
        shared->cv.notify_all();
    }).detach();
}

BackgroundZarn::~BackgroundZarn() {
    kill();
}

std::optional<std::uint32_t> BackgroundZarn::pid(std::chrono::milliseconds limit) {
    // A found pid is cached and returned without looking again.
    if (pid_) return pid_;
    eventually(
        [&] {
            // A run that has already ended stops the wait at once and leaves pid_ empty.
            if (finished()) return true;
            const auto text = platform::read_file(pid_file_);
            // The file counts only once it ends in a newline, so a half-written number is never
            // parsed; stoul then reads the digits before that newline.
            if (!text || text->empty() || text->back() != '\n') return false;
            // The file holds the test child's pid; the zarn process is looked up as its child, and
            // the wait goes on until it appears.
            pid_ = zarn_child_of(static_cast<std::uint32_t>(std::stoul(*text)));
            return pid_.has_value();
        },
        limit);
    return pid_;
}

std::string BackgroundZarn::output() const {
    // A named pipe in its place is the test's own to read; opening it here could block.
    std::error_code ec;
    // A missing or unreadable file gives an empty string, so a caller polling before the child
    // creates it sees no lines.
    if (!fs::is_regular_file(out_file_, ec)) return std::string();
    auto text = platform::read_file(out_file_);
    return text ? *text : std::string();
}

std::vector<std::string> BackgroundZarn::lines() const {
    return complete_lines(output());
}

std::optional<std::string> BackgroundZarn::wait_for_line(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds limit) {
    std::optional<std::string> found;
    eventually(
        [&] {
            // Each poll rereads the whole file from its first line, so the earliest matching line
            // is returned, even one printed before this call.
            for (const auto& line : lines()) {
                if (match(line)) {
                    found = line;
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

bool BackgroundZarn::finished() const {
    std::lock_guard<std::mutex> lock(shared_->mu);
    return shared_->done;
}

std::optional<Ran> BackgroundZarn::wait_exit(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(shared_->mu);
    // The predicate form rechecks done after every wake, so a spurious wake does not end the wait
    // early.
    if (!shared_->cv.wait_for(lock, slack(limit), [&] { return shared_->done; }))
        return std::nullopt;
    Ran ran = shared_->ran;
    // Code and err come from the child's run, but standard output went into out_file_, so out is
    // taken from that file.
    ran.out = output();
    return ran;
}

void BackgroundZarn::kill() {
    // Returns at once when the run has ended, which also makes the destructor's call a no-op after
    // a kill that saw the run end.
    if (finished()) return;
    // A run that has not shown its zarn process yet may be about to: give it a moment.
    if (const auto p = pid(5s)) platform::end_process_guarded(*p, platform::EndScope::Process);
    // Even with no pid found the run is waited for; one that has not ended after 15 s (with slack)
    // is reported and left to its detached thread.
    if (!wait_exit(15s)) ADD_FAILURE() << "a background zarn run did not end after it was killed";
}

std::optional<ListenerSeen> wait_for_listener(const std::string& id,
                                              std::chrono::milliseconds limit,
                                              std::optional<std::uint32_t> replacing,
                                              RecordCheck record) {
    std::optional<ListenerSeen> seen;
    eventually(
        [&] {
            const auto reg = lookup_registration(id, zarnery_dir());
            // A row naming `replacing`, or a process that has died, keeps the wait going.
            if (!reg || reg->pid == replacing.value_or(0) || !platform::process_alive(reg->pid)) {
                return false;
            }
            if (record == RecordCheck::NamesIt) {
                const auto info = read_info_json(info_file(id));
                // With NamesIt, info.json must also hold the same pid as a number, so a listener
                // that registered but has not yet written its record is not counted yet.
                if (!info || info->pid != PidValue::numeric(reg->pid)) return false;
            }
            seen = ListenerSeen{reg->pid, reg->address};
            return true;
        },
        limit);
    return seen;
}

std::unique_ptr<BackgroundZarn> start_listener(const std::string& id, const fs::path& out_file,
                                               const std::vector<std::string>& extra,
                                               std::optional<std::uint32_t> replacing,
                                               RecordCheck record) {
    std::vector<std::string> args = {"poll", id, "listen"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The run is started first; its registration is then awaited for up to 15 s.
    auto run = std::make_unique<BackgroundZarn>(out_file, args);
    const auto seen = wait_for_listener(id, std::chrono::seconds(15), replacing, record);
    EXPECT_TRUE(seen.has_value()) << "the listener for " << id << " did not register";
    if (seen) {
        // The registered pid must be this run's zarn process; run->pid() finds it within its
        // default limit.
        EXPECT_EQ(run->pid(), seen->pid) << "another process registered " << id;
    }
    return run;
}

std::string refused_address() {
    // Held until the test process ends: each test runs in a process of its own.
    static std::mutex mu;
    static std::vector<platform::Socket> held;
    auto s = platform::bind_loopback();
    EXPECT_TRUE(s.ok()) << s.error().message;
    if (!s) return "127.0.0.1:1";
    const std::string address = format_socket_address(*platform::local_address(*s));
    std::lock_guard<std::mutex> lock(mu);
    // Keeping the socket in held makes it outlive this call.
    held.push_back(std::move(*s));
    return address;
}

void add_registry_row(const std::string& id, const std::string& address, std::uint32_t pid) {
    auto db = open_registry(zarnery_dir());
    // On failure ASSERT_* returns from this void function, so the later steps are skipped while
    // the calling test goes on.
    ASSERT_TRUE(db.ok()) << db.error().message;
    auto st = db->prepare(
        "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'then')");
    ASSERT_TRUE(st.ok()) << st.error().message;
    st->bind(1, id).bind(2, address).bind(3, static_cast<std::int64_t>(pid));
    ASSERT_TRUE(st->run().ok());
}

std::string msg_line(const std::string& from, const std::string& body) {
    // The sender is escaped as an attribute and the body as element text, and the line ends in a
    // newline as a printed line does.
    return "<EVENT type=\"msg\" from=\"" + event_attr_escape(from) + "\">" +
           event_body_escape(body) + "</EVENT>\n";
}

}  // namespace zarn::testing
