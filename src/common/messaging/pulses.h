#pragma once
// Timed pulses: one-shot reminders an agent sets for itself, kept as a JSON array in
// `pulses/<id>.json`. `new-alarm` adds entries; the agent's own listener fires the due ones into
// its spool. Both rewrite the whole file, so every read-modify-write happens under a lock on a
// side file that stays in place (`<id>.json.lock`) and re-reads the file under that lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zarn {

struct AlarmEntry {
    std::int64_t epoch = 0;
    std::string message;
    bool operator==(const AlarmEntry&) const = default;
};

std::filesystem::path pulse_file(std::string_view id);
std::filesystem::path pulse_lock_path(const std::filesystem::path& pulse_path);

// The file text: "[]" for no entries, else the pretty form, no final line feed.
std::string format_pulse_file(const std::vector<AlarmEntry>& entries);
// Anything but an array reads as no entries; elements without an integral `epoch` that fits in
// signed 64 bits, or without a string `message`, are skipped.
std::vector<AlarmEntry> parse_pulse_entries(std::string_view text);

struct LoadedPulses {
    std::vector<AlarmEntry> entries;
    std::optional<std::filesystem::file_time_type> mtime;
};

// Tolerant: a missing or unreadable file is (no entries, no time); a file that does not parse
// is (no entries, its time).
LoadedPulses load_with_mtime(const std::filesystem::path& path);

// As load_with_mtime, but a file that exists and cannot be read is an error, so that a writer
// never replaces alarms it failed to read with an empty list.
Result<LoadedPulses> load_for_update(const std::filesystem::path& path);

// Replaces the file through a uniquely named temporary file and a rename.
Status write_back(const std::filesystem::path& path, const std::vector<AlarmEntry>& entries);

// The smallest epoch strictly after now.
std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries);

// Where a fired pulse goes: (target, sender, body); the listener passes the perch spool.
using SpoolWriter = std::function<Status(std::string_view, std::string_view, std::string_view)>;

// "TIMED PULSE (target=<due>; fired=<now>): <message>", both times local RFC 3339.
std::string compose_timed_pulse(std::int64_t due_epoch, std::int64_t fired_epoch,
                                std::string_view message);

struct FireResult {
    std::vector<AlarmEntry> remaining;
    std::size_t fired = 0;
};

// Spools every due entry as a message from the target to itself. An entry whose spool write
// failed stays in `remaining` for the next pass: an alarm is never dropped unsent.
FireResult fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view target,
                               const SpoolWriter& spool);

// The listener's pass: when its copy `entries` holds a due entry, it tries the lock (never
// waits; a busy file is retried on the next pass), re-reads the file, fires and writes back.
// `entries` becomes what the file holds afterwards.
void drain_due_into_cache(std::vector<AlarmEntry>& entries, std::string_view target,
                          const std::filesystem::path& cache_path, const SpoolWriter& spool);

// new-alarm's side: waits up to `wait` for the lock, re-reads, appends, writes back.
Status add_pulse_entry(const std::filesystem::path& path, const AlarmEntry& entry,
                       std::chrono::milliseconds wait);

}  // namespace zarn
