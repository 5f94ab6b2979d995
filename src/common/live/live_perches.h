#pragma once
// The two perches a live agent's wrapper needs when it starts: Self's, which its orphan check
// watches, and the psyche's, which it serves.

#include <filesystem>
#include <string>

#include "util/result.h"

namespace zarn {

enum class SelfPerch {
    Ready,       // online, with a live listener recorded
    NoListener,  // registered, but no live listener is recorded: Self should start one
    Unreadable,  // the record exists but does not read; left alone
    Failed,      // the folder, record or marker could not be written
};

// Makes Self's perch count as alive for the wrapper's orphan check, for the calling session.
// A missing record is written as `setup` writes one; in an existing record only a `parent_pid`
// that is no longer the recorded process (recorded_client: Gone; replaced by the caller's Claude
// Code process with its start beside it, or dropped when none is found) and a dead numeric `pid`
// (replaced by "BUSY") change, so a running listener is never disturbed.
// The state is always `live`.
SelfPerch prepare_self_perch(const std::string& self_id);

// The psyche perch as a cold start needs it: a record when there is none (state `psyche`, pid
// "BUSY", a made-up session id), no hand-over state left from an earlier wrapper, and `ready`.
Status prepare_psyche_perch(const std::string& self_id);

// Moves a log's content to `dest_dir`/`name` and empties the source in place, so a writer that
// appends to it goes on. A missing or empty source does nothing; a failed copy leaves the source
// as it was. Nothing is reported.
void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                       const std::string& name);

}  // namespace zarn
