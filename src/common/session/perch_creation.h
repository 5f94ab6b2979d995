#pragma once
// Creating perches: the fresh record every command that registers a perch starts from, and the
// perch of the calling Claude Code session with its folder, its record and its `ready` marker.
// The `setup` command runs the latter, and so can any command that registers a perch.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/home/perch_record.h"

#include "util/result.h"

namespace zarn {

// Checks `id` with the agent-id rule, creates the perch folder and writes the record: a new
// record has `mode`, state `listener`, `pid` "BUSY", the Claude Code process as `parent_pid`,
// the session id from ZARN_SESSION_ID (or a made-up one), the current folder and the current
// repository names. An existing record of the caller's own session is never downgraded: only
// missing fields and new repository names are added. A record of another session that still
// runs is left alone and refused (Refused, with the line to show); one whose session has ended
// is taken for the caller (session id, `parent_pid`, start time, folder and repository names;
// the spool, mode and kind stay), and `taken_note`, when given, receives the line that says so.
// Then the `ready` marker. Whenever `parent_pid` is written, its start goes beside the record
// (record_client_start).
// Errors carry the text to show: Invalid for a bad id, Corrupt (or Io) for a record that exists
// but does not read and is left alone.
Status setup_perch(const std::string& id, const std::string& mode,
                   std::optional<std::string>* taken_note = nullptr);

enum class PerchHolder {
    Caller,          // the record names the calling session or its Claude Code process
    RunningSession,  // another session whose Claude Code process or listener still runs
    EndedSession,    // another session, and nothing of it runs any more
};

// Whose the perch recorded in `earlier` (in `folder`) is, seen from the calling session. The
// recorded processes are judged as a stop judges them: the listener only while it holds the
// perch's socket or started when the perch's side file says, the session's Claude Code process
// by recorded_client, where a live process that cannot be told from the recorded one still
// holds the name. The caller's own Claude Code process on the recorded `parent_pid` is the
// holder's only when it is that very process.
PerchHolder perch_holder(const InfoJson& earlier, const std::filesystem::path& folder);

// What sets one fresh perch record apart from another. The start time and the folder are taken
// the same way for every record.
struct NewPerch {
    std::string id;
    std::string mode = "listen";
    PerchState state = PerchState::Listener;
    // The listening process; none while no listener runs there, recorded as "BUSY".
    std::optional<std::uint32_t> pid;
    std::string session_id;
    std::optional<std::uint32_t> parent_pid;
    std::vector<std::string> project_history;
};

// The perch of the calling Claude Code session: `mode`, state `listener`, no listener yet, the
// session id from ZARN_SESSION_ID (or a made-up one) and the Claude Code process we run under as
// `parent_pid`.
NewPerch caller_perch(const std::string& id, const std::string& mode);

// The current folder as every perch record keeps it: forward slashes and no long-path prefix, so
// the project and transcript lookups that read it back see one form on every system; none when
// the current folder cannot be read.
std::optional<std::string> record_cwd();

// The record every command that registers a perch starts from: `perch` as given, started now,
// in the current folder.
InfoJson fresh_perch_record(const NewPerch& perch);

}  // namespace zarn
