/*
 * Writes and reads the "pid start" side files beside a perch record: `.pid-start` for the process
 * that records itself, and `.parent-start` for the record's `parent_pid` client.
 * `record_client_start` runs before a record naming a client is written, so the reading matches
 * that record. `recorded_client` and `recorded_client_proven` then compare the stored start with
 * the live process's start, to tell the recorded process from a later one on the same pid.
 */
#include "common/session/recorded_start.h"

#include <charconv>
#include <string>
#include <string_view>

#include "common/home/zarnery.h"
#include "common/process/process_lookup.h"
#include "common/session/perch_common.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// A whole decimal number and nothing else.
template <class Number>
std::optional<Number> whole_number(std::string_view text) {
    Number value{};
    // from_chars may stop early, so the end check turns a partial parse such as "12x" into nullopt
    // rather than 12.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// "pid start\n", the form of both side files.
std::string start_record_text(std::uint32_t pid, std::uint64_t started) {
    // For example, pid 4321 started at 987654 gives "4321 987654\n"; read_start_record parses
    // exactly this shape.
    return std::to_string(pid) + " " + std::to_string(started) + "\n";
}

}  // namespace

fs::path recorded_start_file(const fs::path& perch_folder) {
    return perch_folder / ".pid-start";
}

void write_recorded_start(const fs::path& perch_folder, std::uint32_t pid, std::uint64_t started) {
    write_start_record(recorded_start_file(perch_folder), pid, started);
}

void write_start_record(const fs::path& side_file, std::uint32_t pid, std::uint64_t started) {
    (void)atomic_write_string(side_file, start_record_text(pid, started));
}

void record_own_start(const fs::path& perch_folder) {
    const auto pid = static_cast<std::uint32_t>(platform::current_pid());
    if (auto started = platform::process_start_time(pid))
        write_recorded_start(perch_folder, pid, *started);
}

std::optional<std::uint64_t> recorded_start(const fs::path& perch_folder, std::uint32_t pid) {
    return read_start_record(recorded_start_file(perch_folder), pid);
}

std::optional<std::uint64_t> read_start_record(const fs::path& side_file, std::uint32_t pid) {
    auto text = platform::read_file(side_file);
    // Anything larger than 64 bytes, or without its closing newline, is not read as a side file at
    // all.
    if (!text || text->size() > 64 || text->empty() || text->back() != '\n') return std::nullopt;
    const std::string_view line(text->data(), text->size() - 1);
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    // For the text "4321 987654\n", asking for pid 4321 yields 987654, while asking for 4322
    // yields nullopt. A second field with trailing text also yields nullopt.
    const auto named = whole_number<std::uint32_t>(line.substr(0, blank));
    if (!named || *named != pid) return std::nullopt;
    return whole_number<std::uint64_t>(line.substr(blank + 1));
}

fs::path client_start_file(const fs::path& perch_folder) {
    return perch_folder / ".parent-start";
}

void record_client_start(const fs::path& perch_folder, std::optional<std::uint32_t> client) {
    const fs::path file = client_start_file(perch_folder);
    const auto started = client ? platform::process_start_time(*client) : std::nullopt;
    // The file is removed so that an earlier client's reading cannot vouch for this record.
    if (!started) {
        std::error_code ec;
        fs::remove(file, ec);
        return;
    }
    const std::string text = start_record_text(*client, *started);
    // The hooks bring the record up to date before each tool use; most find it as it was.
    if (auto held = platform::read_file(file); held && *held == text) return;
    (void)atomic_write_string(file, text);
}

bool recorded_client_proven(const fs::path& perch_folder, const InfoJson& record) {
    if (!record.parent_pid) return false;
    const auto reading = read_start_record(client_start_file(perch_folder), *record.parent_pid);
    // If the live start cannot be read, it is nullopt and never equals a reading, so the client is
    // unproven.
    return reading && platform::live_process_start_time(*record.parent_pid) == reading;
}

RecordedClient recorded_client(const fs::path& perch_folder, const InfoJson& record) {
    if (!record.parent_pid) return RecordedClient::Gone;
    const std::uint32_t pid = *record.parent_pid;
    // A start that cannot be read: ended meanwhile, or a process we may not look at.
    const auto unreadable = [pid] {
        return is_process_alive(pid) ? RecordedClient::Unknown : RecordedClient::Gone;
    };
    if (const auto reading = read_start_record(client_start_file(perch_folder), pid)) {
        // The side file matches this pid, so only an exact start match counts; an unreadable live
        // start falls back to liveness.
        const auto now = platform::live_process_start_time(pid);
        if (!now) return unreadable();
        return *now == *reading ? RecordedClient::Running : RecordedClient::Gone;
    }
    if (!is_process_alive(pid)) return RecordedClient::Gone;
    // Written by an earlier version: only the record's own start, in its writer's zone, tells.
    const auto made = parse_started_in_its_zone(record.started);
    const auto began = platform::process_started_unix(pid);
    if (!began) return unreadable();
    if (!made) return RecordedClient::Unknown;
    // With `made` 1000 and slack 2, a process that began at 1002 is Running, while one that began
    // at 1003 is Gone.
    return *began <= *made + STARTED_SLACK_SECONDS ? RecordedClient::Running : RecordedClient::Gone;
}

}  // namespace zarn
