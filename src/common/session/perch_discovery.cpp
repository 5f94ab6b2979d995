/*
 * Reads the perch tree under the zarnery folder without failing: folder listings and record reads
 * swallow their errors, so anything unreadable is skipped or counted as offline. enumerate_perches
 * builds on perch_folders and read_perch_record, and is_perch_online combines the ready marker,
 * the record and a liveness check of a numeric pid. soft_stop_perch removes the markers and queued
 * .msg files but keeps the record and the spool.
 */
#include "common/session/perch_discovery.h"

#include <system_error>

#include "common/home/zarnery.h"
#include "common/process/process_lookup.h"
#include "platform/fs.h"

namespace zarn {
namespace {

// An error from status makes the path count as absent rather than throwing.
bool exists_quietly(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// ".msg" has no extension: its only dot is its first character.
bool has_msg_extension(const std::string& name) {
    // Example: "note.msg" gives the suffix "msg" and counts, while "note.msg.tmp" is judged by its
    // last dot and does not.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    return name.compare(dot + 1, std::string::npos, "msg") == 0;
}

}  // namespace

std::optional<InfoJson> read_perch_record(const fs::path& perch_folder) {
    auto info = read_info_json(perch_folder / "info.json");
    if (!info) return std::nullopt;
    return std::move(*info);
}

bool is_perch_online(std::string_view id) {
    if (!is_safe_component(id)) return false;
    const fs::path dir = perch_dir(id);
    if (!exists_quietly(dir / "ready")) return false;
    auto info = read_perch_record(dir);
    if (!info) return false;
    if (auto pid = info->pid.as_numeric()) return is_process_alive(*pid);
    return true;  // a text marker such as "BUSY": the agent will listen again
}

bool is_worker_perch(std::string_view id) {
    // Example: "scout-w12" finds "-w" at 5 with digits "12", so it is a worker; "-w3" has it at 0,
    // and "a-w" has no digits.
    const auto at = id.rfind("-w");
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view digits = id.substr(at + 2);
    if (digits.empty()) return false;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::vector<fs::path> perch_folders() {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(zarnery_dir(), ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        // A failed step ends the listing, and entries after it are not returned.
        if (ec) break;
        std::error_code type_ec;
        // Entries whose type cannot be read are skipped, and plain files never count.
        if (it->is_directory(type_ec)) out.push_back(it->path());
    }
    return out;
}

PerchListing enumerate_perches() {
    PerchListing out;
    for (const fs::path& folder : perch_folders()) {
        const std::string name = platform::path_to_utf8(folder.filename());
        // Not valid Unicode, or not a name our path helpers accept: not one of our perches.
        if (platform::u8path(name) != folder.filename() || !is_safe_component(name)) continue;
        auto info = read_perch_record(folder);
        if (!info) continue;
        out.emplace_back(name, std::move(*info));
    }
    return out;
}

void soft_stop_perch(const fs::path& perch_folder) {
    // Markers go first, so the perch stops looking ready before its queued messages are removed.
    for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
        remove_quietly(perch_folder / marker);
    }
    std::error_code ec;
    fs::directory_iterator it(perch_folder / "inbox", ec), end;
    if (ec) return;
    // Collected first, so the listing is not disturbed by our own removals.
    std::vector<fs::path> messages;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        // Subfolders stay, even one named like a message.
        if (it->is_directory(type_ec)) continue;
        if (has_msg_extension(platform::path_to_utf8(it->path().filename())))
            messages.push_back(it->path());
    }
    for (const auto& p : messages) remove_quietly(p);
}

}  // namespace zarn
