#pragma once
// Setting a perch up for the calling Claude Code session: its folder, its record and its `ready`
// marker. The `setup` command runs it, and so can any command that registers a perch.

#include <optional>
#include <string>
#include <vector>

#include "common/home/perch_record.h"

#include "util/result.h"

namespace zarn {

// Checks `id` with the agent-id rule, creates the perch folder and writes the record: a new
// record has `mode`, state `listener`, `pid` "BUSY", the Claude Code process as `parent_pid`,
// the session id from ZARN_SESSION_ID (or a made-up one), the current folder and the current
// repository names. An existing record is never downgraded: only missing fields and new
// repository names are added. Then the `ready` marker. Errors carry the text to show: Invalid for
// a bad id, Corrupt (or Io) for a record that exists but does not read and is left alone.
// `owner_note`, when given, receives a line for the user when the perch already belongs to
// another session that is still running: messages to it keep going there, not to the caller.
Status setup_perch(const std::string& id, const std::string& mode,
                   std::optional<std::string>* owner_note = nullptr);

// The line `setup` shows when `earlier` (the record found before it ran) belongs to another
// session that still runs; nothing when the record is the caller's own or nobody runs it.
std::optional<std::string> other_owner_note(const InfoJson& earlier);

// The record `setup` writes for a perch that has none: mode, state `listener`, pid "BUSY", the
// Claude Code process we run under as `parent_pid`, the session id from ZARN_SESSION_ID (or a
// made-up one), the current folder and `repo_names`. Other commands that register the caller's
// perch start from the same record.
InfoJson fresh_perch_record(const std::string& id, const std::string& mode,
                            const std::vector<std::string>& repo_names);

}  // namespace zarn
