#pragma once
// Finding the perch of the calling Claude Code session: by its session id (with a small cache)
// or by the Claude Code process it runs under. Psyche, spine and touch perches never belong to a
// user's session and are never returned.

#include <cstdint>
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

// The one rule for "this session's perch": a record is the caller's only when it is positively
// linked to it, its `parent_pid` being the caller's Claude Code process or its session id the
// caller's (a session resumed in a new Claude Code process keeps its id). A record that names
// neither (a listener started from a terminal, or detached from every session), or a caller that
// knows neither, links nothing: such a perch is nobody's here, never everybody's.
bool perch_linked_to(const InfoJson& info, const SessionCaller& caller);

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

// Best effort: rewrites the record with the new session id; a missing or damaged record is left
// as it is.
void patch_session_id(std::string_view id, std::string_view session_id);

// Removes the session lookup's cache; its absence is fine.
void clear_session_cache();

}  // namespace zarn
