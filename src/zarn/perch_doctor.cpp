// The `doctor` command: checks the home, every perch record, every registry row and every
// spool, prints one line per finding, and with --fix repairs what is safe to repair.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

#include "cli/runner_decls.h"
#include "common/home/zarnery.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/messaging/sqlite.h"
#include "common/process/process_lookup.h"
#include "common/session/perch_common.h"
#include "common/session/recorded_start.h"
#include "platform/fs.h"
#include "platform/socket.h"
#include "util/net_address.h"
#include "zarn/send.h"

namespace zarn {
namespace {

constexpr std::chrono::milliseconds PROBE_TIMEOUT{500};

// Whether `--fix` knows a repair for a problem: only those make the closing line suggest it.
enum class Repair { ByFix, ByHand };

class Report {
  public:
    explicit Report(bool fix) : fix_(fix) {}
    bool fixing() const { return fix_; }
    void ok(const std::string& s) { line("ok", s); }
    void note(const std::string& s) { line("note", s); }
    void problem(const std::string& s, Repair repair) {
        line("PROBLEM", s);
        ++open_;
        if (repair == Repair::ByFix) ++fixable_;
    }
    void fixed(const std::string& s) {
        line("FIXED", s);
        --open_;
        --fixable_;
    }
    int open_problems() const { return open_; }
    int fixable_problems() const { return fixable_; }

  private:
    static void line(const char* tag, const std::string& s) {
        std::printf("%s: %s\n", tag, s.c_str());
    }
    bool fix_;
    int open_ = 0;
    int fixable_ = 0;
};

// Looks only: a check that created the folders it reports missing would report a state that
// no longer holds when it ends. False when there is no home yet, so nothing more to check.
bool check_folders(Report& r) {
    const fs::path home = mivo_home_path();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(home, ec))) {
        r.note("home " + platform::path_to_utf8(home) +
               " does not exist yet (created on first use)");
        return false;
    }
    r.ok("home " + platform::path_to_utf8(mivo_home()));
    for (const char* sub : {"zarnery", "psyches/tracked", "status", "pulses", "bin"}) {
        const fs::path p = home / platform::u8path(sub);
        const auto st = fs::status(p, ec);
        if (!fs::exists(st)) {
            r.note(std::string(sub) + " does not exist yet (created on first use)");
        } else if (!fs::is_directory(st)) {
            r.problem(std::string(sub) + " is not a folder", Repair::ByHand);
        }
    }
    return fs::is_directory(home / "zarnery", ec);
}

// The perch folders by name: only names our path helpers accept, in a stable order.
std::vector<std::string> perch_folder_names() {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(zarnery_dir(), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_directory(type_ec)) continue;
        const std::string name = platform::path_to_utf8(it->path().filename());
        if (platform::u8path(name) == it->path().filename() && is_safe_component(name))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A text pid keeps a perch online for a session that will listen again; when that session is
// gone nobody will, and messages wait there unread. A younger process on the session's old pid
// is not that session.
void note_ended_session(Report& r, const std::string& shown, const fs::path& folder,
                        const InfoJson& info) {
    if (!info.parent_pid || recorded_client(folder, info) != RecordedClient::Gone) return;
    r.note("perch " + shown + ": ready, but its session (pid " + std::to_string(*info.parent_pid) +
           ") has ended, so messages to it wait unread; `zarn stop " + shown +
           "` takes it offline");
}

void check_perch(Report& r, const std::string& name) {
    const std::string shown = printable(name);
    auto info = read_perch_record(perch_dir(name));
    std::error_code ec;
    if (!info && !fs::exists(fs::symlink_status(info_file(name), ec))) {
        // Messages sent before the perch was ever set up wait there for its first listener:
        // nothing to repair.
        if (auto counts = peek_spool_counts(perch_dir(name) / "spool.db")) {
            r.note("perch " + shown + ": not set up yet; " + std::to_string(counts->pending) +
                   " message(s) waiting for its first listener");
            return;
        }
    }
    if (!info) {
        // Never deleted here: the folder may hold a spool with undelivered messages.
        r.problem("perch " + shown + ": " + printable(platform::path_to_utf8(info_file(name))) +
                      " is missing or unreadable; move it aside, then run `zarn setup " + shown +
                      "` to write a new one (the spool and its messages stay)",
                  Repair::ByHand);
        return;
    }
    const bool ready = fs::exists(fs::status(ready_file(name), ec));
    if (!ready && info->state == PerchState::Working && name.rfind("ring-", 0) == 0) {
        // ring leaves its reply perch behind only while mail or a late answer waits there; the
        // session's clean-up takes it away.
        r.note("perch " + shown + " (working): left by ring for mail that waits there");
        return;
    }
    if (ready && !info->pid.as_numeric()) {
        note_ended_session(r, shown, perch_dir(name), *info);
        return;
    }
    if (!ready || is_perch_alive(name)) return;
    if (is_service_perch(info->state)) {
        // A psyche perch is legitimately without a listener between turns.
        r.note("perch " + shown + " (" + std::string(perch_state_name(info->state)) +
               "): ready without a running process");
        return;
    }
    r.problem("perch " + shown + ": ready, but neither its listener nor its session is running",
              Repair::ByFix);
    if (r.fixing()) {
        soft_stop_perch(perch_dir(name));
        r.fixed("perch " + shown + ": soft-stopped (record and spool kept)");
    }
}

void check_spool(Report& r, const std::string& name) {
    const fs::path spool = perch_dir(name) / "spool.db";
    std::error_code ec;
    if (!fs::is_regular_file(spool, ec)) return;
    const std::string shown = printable(name);
    if (sqlite::write_lock_held(spool)) {
        r.note("spool " + shown + ": its write lock is held by another process; not checked");
        return;
    }
    auto verdict = sqlite::quick_check(spool);
    if (!verdict) {
        if (verdict.kind() == ErrorKind::Timeout) {
            r.note("spool " + shown + ": busy, not checked");
        } else {
            r.problem("spool " + shown + ": " + printable(verdict.error().message), Repair::ByHand);
        }
        return;
    }
    if (*verdict != "ok") {
        r.problem("spool " + shown + ": integrity check says " + printable(*verdict),
                  Repair::ByHand);
        return;
    }
    auto counts = peek_spool_counts(spool);
    if (counts && counts->pending > 0) {
        r.note("spool " + shown + ": " + std::to_string(counts->pending) + " pending (" +
               std::to_string(counts->pending_deferred) + " deferred)");
    }
}

// The sender's rule: a row is stale when its address refuses a connection and its process is
// gone. Only loopback addresses are ever connected to.
bool address_refuses(const std::string& address) {
    auto parsed = parse_socket_address(address);
    if (!parsed || !is_loopback(*parsed)) return true;
    auto conn = platform::connect_to(*parsed, PROBE_TIMEOUT);
    if (!conn) return true;
    conn->abort();  // no frame follows, so the listener sees a reset, never a message
    return false;
}

void check_registry(Report& r) {
    const fs::path dir = zarnery_dir();
    auto rows = read_registry_rows(dir);
    if (!rows) {
        if (rows.kind() == ErrorKind::NotFound) return;
        r.problem("registry: " + printable(rows.error().message), Repair::ByHand);
        return;
    }
    for (const auto& row : *rows) {
        const std::string shown = "registry row " + printable(row.id) + " (" +
                                  printable(row.address) + ", pid " + printable(row.pid_stored) +
                                  ")";
        // A pid stored as text, a real number or out of range names no process at all.
        if (row.pid && is_process_alive(*row.pid)) continue;
        if (!address_refuses(row.address)) {
            r.note(shown + ": its process is gone but the address answers");
            continue;
        }
        r.problem(shown + ": stale, the address refuses and the process is gone", Repair::ByFix);
        if (!r.fixing()) continue;
        auto gone = remove_registry_row(row, dir);
        if (gone && *gone) {
            r.fixed(shown + ": removed");
        } else {
            r.note(shown + ": could not be removed" +
                   (gone ? std::string() : ": " + printable(gone.error().message)));
        }
    }
}

}  // namespace

int run_doctor(const cli::Doctor& args) {
    Report report(args.fix);
    if (check_folders(report)) {
        const auto names = perch_folder_names();
        for (const auto& name : names) check_perch(report, name);
        check_registry(report);
        for (const auto& name : names) check_spool(report, name);
    }
    if (report.open_problems() == 0) {
        std::printf("No problems found.\n");
    } else {
        const bool suggest_fix = !args.fix && report.fixable_problems() > 0;
        std::printf("%d problem(s) remain.%s\n", report.open_problems(),
                    suggest_fix ? " Run `zarn doctor --fix` to repair what can be repaired." : "");
    }
    if (std::fflush(stdout) != 0) return 1;
    return report.open_problems() == 0 ? 0 : 1;
}

}  // namespace zarn
