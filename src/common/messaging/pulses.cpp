#include "common/messaging/pulses.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <system_error>

#include "common/home/zarnery.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/trace.h"
#include "util/fatal.h"
#include "util/json_strict.h"
#include "util/time.h"

namespace zarn {

namespace fs = std::filesystem;

fs::path pulse_file(std::string_view id) {
    return join_component(pulse_dir(), std::string(id) + ".json");
}

fs::path pulse_lock_path(const fs::path& pulse_path) {
    fs::path p = pulse_path;
    p += ".lock";
    return p;
}

// The pretty form, two-blank indent: the bytes every version of the tool writes.
std::string format_pulse_file(const std::vector<AlarmEntry>& entries) {
    if (entries.empty()) return "[]";
    std::string out = "[";
    for (std::size_t k = 0; k < entries.size(); ++k) {
        out += k ? ",\n  {\n    \"epoch\": " : "\n  {\n    \"epoch\": ";
        out += std::to_string(entries[k].epoch);
        out += ",\n    \"message\": ";
        // Broken UTF-8 in a message becomes U+FFFD, so the file stays writable.
        json::append_string(out, entries[k].message);
        out += "\n  }";
    }
    out += "\n]";
    return out;
}

// Entries that are not an object with an integer `epoch` and a string `message` are skipped; a
// file that is not a JSON array holds none.
std::vector<AlarmEntry> parse_pulse_entries(std::string_view text) {
    std::vector<AlarmEntry> out;
    const auto doc = json::parse(text);
    if (!doc || !doc->is_array()) return out;
    for (const auto& el : doc->items) {
        if (!el.is_object()) continue;
        const json::Value* ep = el.find("epoch");
        const json::Value* msg = el.find("message");
        if (!ep || !msg || !msg->is_string()) continue;
        const auto epoch = ep->as_i64();
        if (!epoch) continue;
        out.push_back({*epoch, msg->text});
    }
    return out;
}

Result<LoadedPulses> load_for_update(const fs::path& path) {
    LoadedPulses out;
    // The time first: a change made between the two reads then shows as a newer time later.
    std::error_code ec;
    const auto mtime = fs::last_write_time(path, ec);
    auto text = platform::read_file(path);
    if (!text) {
        if (text.kind() == ErrorKind::NotFound) return out;
        return text.error();
    }
    if (!ec) out.mtime = mtime;
    out.entries = parse_pulse_entries(*text);
    return out;
}

LoadedPulses load_with_mtime(const fs::path& path) {
    auto r = load_for_update(path);
    if (!r) return {};
    return std::move(r).value();
}

Status write_back(const fs::path& path, const std::vector<AlarmEntry>& entries) {
    return atomic_write_string(path, format_pulse_file(entries));
}

std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries) {
    const std::int64_t now = now_unix();
    std::optional<std::int64_t> best;
    for (const auto& e : entries) {
        if (e.epoch > now && (!best || e.epoch < *best)) best = e.epoch;
    }
    return best;
}

std::string compose_timed_pulse(std::int64_t due_epoch, std::int64_t fired_epoch,
                                std::string_view message) {
    return "TIMED PULSE (target=" + rfc3339_local(due_epoch) +
           "; fired=" + rfc3339_local(fired_epoch) + "): " + std::string(message);
}

namespace {

void err_line(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

// Rust-like debug quoting, for the trace of the pulse list.
std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

std::string debug_list(const std::vector<AlarmEntry>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ", ";
        // Appended piece by piece: a literal in front of a temporary string trips gcc 12's
        // false -Wrestrict warning at -O2 and above.
        out += '(';
        out += std::to_string(entries[i].epoch);
        out += ", ";
        out += debug_quote(entries[i].message);
        out += ')';
    }
    return out + "]";
}

// True when the entry went into the spool.
bool fire_one(const AlarmEntry& e, std::string_view target, std::int64_t now,
              const SpoolWriter& spool) {
    const std::string tgt(target);
    const std::string due = rfc3339_local(e.epoch);
    trace::line("[FIRE] epoch=" + std::to_string(e.epoch) + " target=" + due +
                " message=" + e.message);
    const std::string body = compose_timed_pulse(e.epoch, now, e.message);
    try {
        const Status r = spool(target, target, body);
        if (r.ok()) {
            trace::line("[FIRE] spooled to " + tgt);
            return true;
        }
        err_line("[FIRE-ERROR] spool write failed for " + tgt + ": " + r.error().message);
    } catch (const std::exception& ex) {
        err_line("[FIRE-PANIC] " + tgt + ": " + ex.what());
    }
    return false;
}

}  // namespace

FireResult fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view target,
                               const SpoolWriter& spool) {
    const std::int64_t now = now_unix();
    FireResult out;
    for (const auto& e : entries) {
        if (e.epoch > now || !fire_one(e, target, now, spool)) {
            out.remaining.push_back(e);
        } else {
            ++out.fired;
        }
    }
    return out;
}

void drain_due_into_cache(std::vector<AlarmEntry>& entries, std::string_view target,
                          const fs::path& cache_path, const SpoolWriter& spool) {
    trace::line("[DRAIN-DEBUG] called with " + std::to_string(entries.size()) + " entries");
    if (entries.empty()) {
        trace::line("[DRAIN-DEBUG] cache empty, returning early");
        return;
    }
    const std::int64_t now = now_unix();
    trace::line("[DRAIN-DEBUG] now_secs()=" + std::to_string(now) +
                ", entries: " + debug_list(entries));
    bool any_due = false;
    for (const auto& e : entries) any_due = any_due || e.epoch <= now;
    if (!any_due) {
        trace::line("[DRAIN-DEBUG] fired=0, remaining=" + std::to_string(entries.size()));
        return;
    }
    // Never wait here: the listener must keep serving its socket. A busy file is tried again
    // on the next pass.
    auto lock = platform::FileLock::try_acquire(pulse_lock_path(cache_path));
    if (!lock) {
        trace::line("[DRAIN-DEBUG] pulse file busy (" + lock.error().message + "), next pass");
        return;
    }
    // Another writer may have changed the file since our copy was read: fire from the file.
    auto fresh = load_for_update(cache_path);
    if (!fresh) {
        trace::line("[DRAIN-DEBUG] " + fresh.error().message + ", next pass");
        return;
    }
    entries = std::move(fresh->entries);
    FireResult r = fire_expired_inline(entries, target, spool);
    trace::line("[DRAIN-DEBUG] fired=" + std::to_string(r.fired) +
                ", remaining=" + std::to_string(r.remaining.size()));
    if (r.fired == 0) return;
    entries = std::move(r.remaining);
    // A failed write leaves the fired entries in the file; they fire again later. A repeated
    // reminder is the lesser harm than a lost one.
    if (auto w = write_back(cache_path, entries); !w) {
        err_line("[FIRE-ERROR] pulse file write failed for " + std::string(target) + ": " +
                 w.error().message);
    }
}

Status add_pulse_entry(const fs::path& path, const AlarmEntry& entry,
                       std::chrono::milliseconds wait) {
    auto lock = platform::FileLock::acquire(pulse_lock_path(path), wait);
    if (!lock) return lock.error();
    auto current = load_for_update(path);
    if (!current) return current.error();
    current->entries.push_back(entry);
    return write_back(path, current->entries);
}

}  // namespace zarn
