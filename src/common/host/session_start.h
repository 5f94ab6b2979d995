#pragma once
// The SessionStart hook: makes the tool reachable from the session through its env file, keeps
// the session's perch record on the current session id, switches to a newer installed version,
// mirrors the paths into settings.json, then hands over to the context steps. Every step is best
// effort and a failure in one never stops the next.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::plugin_session_start {

// Appends the ZARN and LIVE export lines for the running executable.
void write_env_vars();
// Appends the ZARN_SESSION_ID line, only for an input session id of the session-id shape: the
// file is shell source, so anything else could run commands in the session's shell.
void write_session_id(std::string_view input);
// The session id the calling session's perch (found by its Claude Code process alone) held
// before this start.
std::optional<std::string> snapshot_prior_session_id(std::string_view input);
// Points the session's perch record at the input's session id.
void refresh_info_json_session_id(std::string_view input);

// The steps that follow the settings sync: reorientation (true ends the run), the auto-pick
// block and the session-resume context. The last two return their text rather than print it, so
// the run can print all of it in one form. Tests may replace them.
struct ContextSteps {
    std::function<bool(std::string_view input, const std::optional<std::string>& prior)> reorient;
    std::function<std::optional<std::string>(std::string_view input)> auto_pick;
    std::function<std::string(std::string_view input)> resume;
};
ContextSteps& context_steps();

// What the run prints after the settings sync. Claude Code reads a SessionStart output either
// as one JSON line or, when anything else follows, all of it as plain text (the model would see
// the line's escaped JSON). So with an auto-pick block the whole context goes into one
// hookSpecificOutput line, the block first; without one the perch blocks stay plain text.
std::string context_output(const std::optional<std::string>& auto_pick, const std::string& resume);

// The whole hook with the input already read.
void run_with_input(const std::string& input);
// The hook: reads standard input once, after the env lines are written.
void run();

}  // namespace zarn::plugin_session_start
