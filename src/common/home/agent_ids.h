#pragma once
// The project's roster of live-agent ids, `.claude/LIVE_AGENT_IDS.json` under the session's
// project folder, so a later session can offer them again. Every use of an agent "bumps" its
// entry; only starting and reviving make it the project's last used id.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zarn {

// Relative to the current folder, which for our commands is the session's project folder.
inline constexpr std::string_view AGENT_IDS_PATH = ".claude/LIVE_AGENT_IDS.json";

struct AgentEntry {
    std::string id;
    std::string last_active;  // UTC, "%Y-%m-%dT%H:%M:%SZ"
    bool operator==(const AgentEntry&) const = default;
};

struct AgentIdsState {
    std::uint32_t version = 2;
    std::vector<AgentEntry> ids;  // first-use order
    std::string last_used;        // empty when none
    bool operator==(const AgentIdsState&) const = default;
};

enum class BumpKind { Start, Revive, ReAttach, Commune, EchoCommune };

// Current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string current_iso_utc();
// The same form for a given instant.
std::string format_iso_utc(std::int64_t unix_seconds);

// Whole Unix seconds of an RFC 3339 date-time ('t' or a blank may stand for 'T'; fractions and
// numeric offsets accepted); nullopt for anything else, so a real 1970-01-01T00:00:00Z is told
// apart from text that is not a time.
std::optional<std::int64_t> parse_iso_epoch(std::string_view text);
// The same with 0 for anything that is not a time.
std::int64_t iso_to_epoch(std::string_view text);

namespace agent_ids {

// Never fails: a missing file or one that is not UTF-8 is the empty roster; malformed JSON is the
// empty roster too, after one line on standard error. The file lives in a project folder, so it
// is read only under the project-file rule: a link, anything but a regular file of this user, a
// file over the cap or one in a `.claude` folder that is a link, another user's or writable by
// others reads as empty, after one line on standard error. Older shapes (bare id strings,
// entries without a time) take the file's modification time.
AgentIdsState read_from(const std::filesystem::path& path);

// The pretty text, always version 2.
std::string to_json(const AgentIdsState& state);

// Creates missing parent folders and replaces the file through a temporary file and a rename,
// which replaces a link at the name rather than writing through it. Refused (nothing written)
// when the folder or a file already there fails the project-file rule.
Status write_to(const std::filesystem::path& path, const AgentIdsState& state);

// How long a bump waits for another to finish with the history.
inline constexpr std::chrono::milliseconds AGENT_IDS_LOCK_WAIT{10000};

// The side file beside the history that every bump locks: `<history>.lock`, never removed.
std::filesystem::path lock_path_of(const std::filesystem::path& path);

// Marks `id` as used now: reads, changes and replaces the history under the project-file lock on
// lock_path_of(path), so bumps at the same moment each keep their id. A history or lock file that
// fails the project-file rule, or cannot be read, is neither read nor written; one that does not
// parse, or whose lock stays held past AGENT_IDS_LOCK_WAIT, is left as it is; each says so in one
// line on standard error. Other write errors are swallowed, so a project that cannot be written
// simply keeps no history.
void bump(const std::filesystem::path& path, std::string_view id, BumpKind kind);

}  // namespace agent_ids
}  // namespace zarn
