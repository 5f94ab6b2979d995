#pragma once
// Cleaning up after a Claude Code session: every perch whose record names the session has its
// recorded listener ended and is taken out of service (worker perches are removed), so senders
// fall back to the spool and other sessions stop counting it as active. Psyche perches are left
// alone: their wrapper notices by itself that its session is gone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::cleanup {

// The session to clean: the argument when given (even empty), else ZARN_SESSION_ID when set
// (even empty), else a made-up id that no record holds.
std::string choose_session_id(const std::optional<std::string>& argument);

// Whether a record's raw text names the session: `"session_id":"<id>"` with the id inserted
// as it is. Records are written compact, so the key always reads exactly so.
bool record_names_session(std::string_view record_text, std::string_view session_id);

// The line printed on standard error for each perch cleaned (cyan, a heavy cross, the name,
// reset), with its line feed. Control characters of the name are shown as '?'.
std::string report_line(std::string_view perch_name);

// The whole clean-up: clears the session cache first, then cleans every matching perch and
// reports it on standard error. Prints nothing on standard output; every failure stays local to
// its perch.
void run(const std::optional<std::string>& session_id);

}  // namespace zarn::cleanup
