#pragma once
// The file that names a live agent's running psyche wrapper. `live start` and `live revive`
// write it, a wrapper handing over rewrites it, and `live stop` and the health loop read it. It
// is a hint only: the wrapper it names may have handed over and gone.
//
// Beside it lies the agent's wrapper lock. Whoever asks "does a wrapper run?" and then starts,
// ends or hands over one holds it until the pid file names the outcome, so two starts of one
// agent cannot both find the way clear; a starting wrapper takes it too before it serves.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/lock.h"
#include "util/result.h"

namespace zarn {

// `.psyche-wrapper-<self_id>.pid` in the zarnery folder. The caller has checked `self_id`.
std::filesystem::path psyche_wrapper_pid_file(std::string_view self_id);

enum class PidFileState {
    None,     // no file
    Unknown,  // a file that names no pid: empty (being rewritten) or not decimal digits
    Pid,      // a pid
};

struct PidFileRead {
    PidFileState state = PidFileState::None;
    std::uint32_t pid = 0;  // set for PidFileState::Pid
};

// Only decimal digits whose value fits 32 bits name a pid.
PidFileRead parse_wrapper_pid(std::string_view text);
PidFileRead read_wrapper_pid(std::string_view self_id);

// The pid in decimal digits with no line break, written to a temporary file and renamed over
// the pid file, so a reader finds the old pid or the new one, never an empty file. The process's
// start time goes to the side file first, so a reader that finds the new pid finds its start.
Status write_wrapper_pid(std::string_view self_id, std::uint32_t pid);

// `.psyche-wrapper-<self_id>.pid-start`, beside the pid file: the named pid and when that process
// started. Pids get reused, even by another process of this tool with a wrapper's command line,
// but never with the same start time. Other readers parse the pid file itself, so it stays bare.
std::filesystem::path psyche_wrapper_start_file(std::string_view self_id);

// The start time recorded for `pid`; nothing when the side file is missing (written by an older
// version), unreadable, or names another pid.
std::optional<std::uint64_t> recorded_wrapper_start(std::string_view self_id, std::uint32_t pid);

// How long a start, a stop, a hand-over or a starting wrapper waits for the agent's lock. It
// must stay above the longest hold: a revive holds it through a stop (waiting for a named wrapper
// to show or end, then for its ended tree: twice the stop wait, 5 s each, plus the 2 s grace of
// the end) and through the new wrapper's launch wait (5 s), about 17 s in all.
inline constexpr std::chrono::milliseconds WRAPPER_LOCK_WAIT{30000};

// The id whose lock `id` takes: `id` without every trailing `-psyche`. An agent `t` keeps its
// Psyche in the perch `t-psyche`, which another start could take for an agent of its own (and
// `t-psyche`'s Psyche in `t-psyche-psyche`): so that the starts on either side of such a name
// contend, the whole chain shares the lock of `t`.
std::string_view wrapper_lock_owner(std::string_view id);

// `.psyche-wrapper-<owner>.pid.lock` in the zarnery folder, for the wrapper_lock_owner of
// `self_id`; it is never removed.
std::filesystem::path psyche_wrapper_lock_file(std::string_view self_id);

// Takes the agent's wrapper lock, waiting up to `wait`: Timeout when it stayed held. One process
// takes it once: the ids of one chain share it, and a second take would wait on the first.
Result<platform::FileLock> lock_wrapper_slot(std::string_view self_id,
                                             std::chrono::milliseconds wait = WRAPPER_LOCK_WAIT);

// Removes the file, but only while it still names `pid`: a successor's pid stays.
void remove_wrapper_pid_if(std::string_view self_id, std::uint32_t pid);

}  // namespace zarn
