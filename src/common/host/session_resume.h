#pragma once
// What a starting or resuming session is told about the perches it already owns: one block per
// perch with its id and the commands that serve it, Psyche's stored context for a live agent,
// and a warning when a perch has no running listener. After a /clear or /compact the session
// gets one reorientation block in place of all that.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/session/session_lookup.h"

namespace zarn::resume {

// The blocks, byte for byte as sessions see them; {id} goes in as it stands, so callers pass
// only names that passed the agent-id rule.
std::string listener_block(std::string_view id);
std::string live_block(std::string_view id);
// The payload loses its trailing white space (Unicode White_Space), leading white space stays.
std::string psyche_context_block(std::string_view id, std::string_view payload);
std::string orphan_warning(std::string_view id);
// After the listener block of a perch whose listener does not run.
std::string listener_warning(std::string_view id);
// The `additionalContext` of the reorientation line.
std::string reorientation_block(std::string_view id, bool is_live);

// Psyche's stored context for a live perch, ready to inject; nothing when there is none. Tests
// replace it; by default it reads the psyche folder (and folds pending drop files).
using PayloadSource = std::function<std::optional<std::string>(std::string_view id)>;
PayloadSource& psyche_payload_source();

// The session a hook input speaks for: its `session_id` (when it has the shape of one) and the
// Claude Code process this hook runs under.
SessionCaller session_caller(std::string_view input);

// The groups of blocks for every perch linked to `caller` (perch_linked_to), in folder-listing
// order. Live perches are bumped in the project's agent-id history as they are reached.
std::string active_perch_context(const SessionCaller& caller);
// Prints active_perch_context(caller) on standard output.
void inject_active_perch_context(const SessionCaller& caller);

// The active-perch context of the session the input names.
void run_with_input(std::string_view input);
// The `session-resume` hook: reads standard input once, then run_with_input.
void run();

// One hookSpecificOutput line holding reorientation_block, printed and flushed.
void inject_reorientation(std::string_view id, bool is_live);

}  // namespace zarn::resume
