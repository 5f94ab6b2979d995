#include "common/session/session_lookup.h"

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/home/id_validate.h"
#include "common/home/zarnery.h"
#include "common/process/process_lookup.h"
#include "common/session/perch_common.h"
#include "common/session/recorded_start.h"
#include "platform/file_text.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "util/json_strict.h"

namespace zarn {
namespace {

// The cache maps session ids to perch ids, newest last; old entries fall off the front.
constexpr std::size_t SESSION_CACHE_LIMIT = 32;

fs::path session_cache_path() {
    return zarnery_dir() / ".session-cache";
}

bool is_session_kind(PerchState state) {
    return !is_service_perch(state);
}

bool has_ready_marker(const fs::path& folder) {
    std::error_code ec;
    return fs::exists(fs::status(folder / "ready", ec));
}

// The cache's entries in file order, one per key: a key written twice keeps its first place
// and its last value. A cache that cannot be read is an empty one.
std::vector<json::Member> read_cache() {
    auto text = read_utf8_file(session_cache_path());
    if (!text) return {};
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object()) return {};
    std::vector<json::Member> entries;
    std::unordered_map<std::string, std::size_t> place;
    for (auto& m : doc->members) {
        if (auto [at, fresh] = place.try_emplace(m.key, entries.size()); !fresh) {
            entries[at->second].value = std::move(m.value);
        } else {
            entries.push_back(std::move(m));
        }
    }
    return entries;
}

void remember(std::string_view session_id, const std::string& perch_id) {
    json::Value doc;
    doc.kind = json::Kind::Object;
    doc.members = read_cache();
    std::erase_if(doc.members, [&](const json::Member& e) { return e.key == session_id; });
    doc.members.push_back({std::string(session_id), json::Value::string(perch_id)});
    if (doc.members.size() > SESSION_CACHE_LIMIT) {
        doc.members.erase(doc.members.begin(),
                          doc.members.end() - static_cast<std::ptrdiff_t>(SESSION_CACHE_LIMIT));
    }
    (void)atomic_write_string(session_cache_path(), json::dump_compact(doc));
}

// A self perch as the lookups see it: its id (the record's `zarn_id`), its folder, its record.
struct SelfPerchEntry {
    std::string id;
    fs::path folder;
    InfoJson info;
};

// The entries of list_self_perches, each with the folder its record was read from: a copied
// record's folder is not the one its id names, and the side files beside it are the ones that
// speak for it.
std::vector<SelfPerchEntry> self_perch_entries() {
    std::vector<SelfPerchEntry> out;
    for (const fs::path& folder : perch_folders()) {
        if (!has_ready_marker(folder)) continue;
        auto info = read_perch_record(folder);
        if (!info || !is_session_kind(info->state) || !is_valid_perch_id(info->zarn_id)) continue;
        std::string id = info->zarn_id;
        out.push_back({std::move(id), folder, std::move(*info)});
    }
    return out;
}

// The cache is only a hint: its answer counts only when that perch would also be found by its
// record right now, and its id is checked before it becomes a path.
std::optional<SelfPerchEntry> cached_perch(std::string_view session_id) {
    const auto entries = read_cache();
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const json::Member& e) { return e.key == session_id; });
    if (it == entries.end() || !it->value.is_string()) return std::nullopt;
    const std::string& id = it->value.text;
    if (!is_valid_perch_id(id)) return std::nullopt;
    const fs::path folder = perch_dir(id);
    if (!has_ready_marker(folder)) return std::nullopt;
    auto info = read_perch_record(folder);
    if (!info || !is_session_kind(info->state) || info->zarn_id != id ||
        !perch_linked_to(folder, *info, {std::string(session_id), std::nullopt})) {
        return std::nullopt;
    }
    return SelfPerchEntry{id, folder, std::move(*info)};
}

// By the cache, then by a record holding this session id.
std::optional<SelfPerchEntry> perch_of_session_record(std::string_view session_id) {
    if (auto hit = cached_perch(session_id)) return hit;
    const SessionCaller caller{std::string(session_id), std::nullopt};
    for (auto& entry : self_perch_entries()) {
        if (perch_linked_to(entry.folder, entry.info, caller)) {
            remember(session_id, entry.id);
            return std::move(entry);
        }
    }
    return std::nullopt;
}

// The parent-process match for a session whose id no record holds yet (a cleared session keeps
// its Claude Code process): the record takes the new session id.
std::optional<std::string> adopt_by_parent_pid(std::string_view session_id) {
    if (auto id = find_perch_by_parent_pid()) {
        patch_session_id(*id, session_id);
        remember(session_id, *id);
        return id;
    }
    return std::nullopt;
}

}  // namespace

bool perch_linked_to(const fs::path& folder, const InfoJson& info, const SessionCaller& caller) {
    // An empty id names no session, so it links no record that names none either.
    if (caller.session_id && !caller.session_id->empty() && info.session_id == *caller.session_id)
        return true;
    // A recorded pid counts only while it is still the recorded process: pids come round, and
    // an ended session's record would otherwise pass to whatever process holds its pid now.
    return caller.claude && info.parent_pid == caller.claude &&
           recorded_client(folder, info) == RecordedClient::Running;
}

void follow_session_client(const fs::path& folder, const InfoJson& info,
                           std::string_view session_id, std::uint32_t claude) {
    if (session_id.empty() || info.session_id != session_id) return;
    const auto started = platform::process_start_time(claude);
    if (!started) return;
    // The common case, before every tool use: the record already names this process.
    if (info.parent_pid == claude &&
        read_start_record(client_start_file(folder), claude) == started) {
        return;
    }
    const auto moves = [&](const InfoJson& rec) {
        return rec.session_id == session_id &&
               (rec.parent_pid == claude ||
                recorded_client(folder, rec) != RecordedClient::Running);
    };
    if (!moves(info)) return;
    (void)update_record_file(folder / "info.json", [&](std::optional<InfoJson>& rec) {
        if (!rec || !moves(*rec)) return RecordWrite::Skip;
        record_client_start(folder, claude);
        if (rec->parent_pid == claude) return RecordWrite::Skip;
        rec->parent_pid = claude;
        return RecordWrite::Write;
    });
}

PerchListing list_self_perches() {
    PerchListing out;
    for (auto& entry : self_perch_entries())
        out.emplace_back(std::move(entry.id), std::move(entry.info));
    return out;
}

std::optional<std::string> find_perch_by_parent_pid() {
    const auto perches = self_perch_entries();
    if (perches.empty()) return std::nullopt;
    const auto claude = get_parent_pid();
    if (!claude) return std::nullopt;
    const SessionCaller caller{std::nullopt, claude};
    for (const auto& entry : perches) {
        if (perch_linked_to(entry.folder, entry.info, caller)) return entry.id;
    }
    return std::nullopt;
}

std::optional<std::string> find_perch_by_session_record(std::string_view session_id) {
    if (auto hit = perch_of_session_record(session_id)) return std::move(hit->id);
    return std::nullopt;
}

std::optional<std::string> find_perch_by_session(std::string_view session_id) {
    if (auto hit = find_perch_by_session_record(session_id)) return hit;
    return adopt_by_parent_pid(session_id);
}

std::optional<std::string> find_perch_by_client_session(std::string_view session_id) {
    if (auto hit = perch_of_session_record(session_id)) {
        // Before most tool uses the record names a running process of this session already,
        // with its start read: there is nothing to follow then (a running recorded process is
        // never moved from), so the walk up the process tree is not paid for. A record of an
        // earlier version still follows, and so gets the reading.
        if (!recorded_client_proven(hit->folder, hit->info)) {
            if (const auto claude = get_parent_pid())
                follow_session_client(hit->folder, hit->info, session_id, *claude);
        }
        return std::move(hit->id);
    }
    return adopt_by_parent_pid(session_id);
}

void patch_session_id(std::string_view id, std::string_view session_id) {
    (void)update_record(id, [&](std::optional<InfoJson>& rec) {
        if (!rec || rec->session_id == session_id) return RecordWrite::Skip;
        rec->session_id = std::string(session_id);
        return RecordWrite::Write;
    });
}

void clear_session_cache() {
    std::error_code ec;
    fs::remove(session_cache_path(), ec);
}

}  // namespace zarn
