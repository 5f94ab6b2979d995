#pragma once
// Finding the perch of the calling Claude Code session: by its session id (with a small cache)
// or by the Claude Code process it runs under. Psyche, spine and touch perches never belong to a
// user's session and are never returned.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/session/perch_discovery.h"

namespace zarn {

// Who asks for its perch: the session id it was handed (a hook's input names it) and the Claude
// Code process it runs under, each when known.
struct SessionCaller {
    std::optional<std::string> session_id;
    std::optional<std::uint32_t> claude;
};

// The one rule for "this session's perch": a record (in `folder`) is the caller's only when it
// is positively linked to it, its session id being the caller's (a session resumed in a new
// Claude Code process keeps its id) or its `parent_pid` the caller's Claude Code process while
// that is still the recorded process (recorded_client says Running): an ended session's record
// is not handed to a younger process on its old pid, nor is one whose process cannot be told. A
// record that names neither (a listener started from a terminal, or detached from every
// session), or a caller that knows neither, links nothing: such a perch is nobody's here, never
// everybody's.
bool perch_linked_to(const std::filesystem::path& folder, const InfoJson& info,
                     const SessionCaller& caller);

// A record linked to its session by the session id moves with the session to the Claude Code
// process it runs in now (`claude`): `parent_pid` and the start beside it, so that another
// session's `setup` sees the name held while this process runs. Nothing is written when the
// record already names this process, when its session id is no longer `session_id`, or while
// the recorded process still runs (two processes of one session keep the first).
void follow_session_client(const std::filesystem::path& folder, const InfoJson& info,
                           std::string_view session_id, std::uint32_t claude);

// Perches with a `ready` marker and a decodable record that are not psyche, spine or touch
// perches, named by the record's `zarn_id`. A record whose `zarn_id` is not a valid perch id is
// left out, since callers use the id as a path and on command lines.
PerchListing list_self_perches();

// The first self perch whose `parent_pid` is the caller's Claude Code ancestor.
std::optional<std::string> find_perch_by_parent_pid();

// By the cache, then by a record holding this session id. Never writes a record, so a caller
// whose session id may be stale or foreign can ask without moving anybody's perch to it.
std::optional<std::string> find_perch_by_session_record(std::string_view session_id);

// find_perch_by_session_record, then the parent-process match (in which case the record's
// session id is brought up to date first).
std::optional<std::string> find_perch_by_session(std::string_view session_id);

// The same for a session id the client itself handed over (a hook's input, never the
// environment, which a process may inherit from another session's shell): a perch found by that
// id then follows the session to its current Claude Code process (follow_session_client).
std::optional<std::string> find_perch_by_client_session(std::string_view session_id);

// Best effort: rewrites the record with the new session id; a missing or damaged record is left
// as it is.
void patch_session_id(std::string_view id, std::string_view session_id);

// Removes the session lookup's cache; its absence is fine.
void clear_session_cache();

}  // namespace zarn
