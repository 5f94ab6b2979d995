#pragma once
// When Self's session falls idle (or stops), the psyche perch gets the empty `.more-done`
// sentinel; the psyche wrapper's echo cadence fires only once it exists and is old enough.

#include <optional>
#include <string>
#include <string_view>

namespace zarn::hook_idle {

// Writes <zarnery>/<id>-psyche/.more-done when the echo-commune marker is not set, `id` passes
// the agent-id rule, its record is a live perch with a session id, and the psyche perch is
// ready. An existing sentinel is emptied in place, never replaced, so it keeps the creation time
// the cadence measures from. Silent in every case.
void write_more_done_sentinel(std::string_view id);

// The perch of the session that went idle: by the input's session id (the session's current
// one, so the lookup's parent-process rewrite is no change), else by the Claude Code process.
// Never ZARN_SESSION_ID: hooks do not see the env file, and a `claude` started from Self's
// shell inherits Self's value.
std::optional<std::string> resolve_idle_perch(std::string_view input);

// The `hook-idle` hook: nothing at all for an echo-commune job, else the sentinel for the
// resolved perch.
void run();

}  // namespace zarn::hook_idle
