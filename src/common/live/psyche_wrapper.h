#pragma once
// Starting and stopping a live agent's psyche wrapper: its command line, its environment, how a
// running wrapper is recognised, and how it is stopped. The processes are reached through a port
// so the start and stop logic can be exercised without starting real wrappers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/live/wrapper_pid_file.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "util/result.h"
#include "util/win_cmdline.h"

namespace zarn {

inline constexpr const char* PSYCHE_WRAPPER_COMMAND = "_psyche-wrapper";

// How long a stopped wrapper's tree has to end by itself before it is forced down.
inline constexpr std::chrono::milliseconds WRAPPER_STOP_GRACE{2000};

// What the start, revive and stop logic needs of processes.
struct ProcessPort {
    // Starts `exe` detached with `args` and the whole environment `env`; the child's pid.
    std::function<Result<std::uint32_t>(const std::filesystem::path& exe,
                                        const std::vector<std::string>& args, const EnvPairs& env)>
        spawn_detached;
    // Ends a process and everything it started (politely first, by force after
    // WRAPPER_STOP_GRACE); false when it was refused or not signalled. With `started`, only while
    // the process still reads that start time (checked again before the forced end).
    std::function<bool(std::uint32_t pid, std::optional<std::uint64_t> started)> end_tree;
    std::function<bool(std::uint32_t pid)> alive;
    // The pid names a live process of this tool launched with `leading_args` and recorded in
    // `record` (see platform::process_launched_as).
    std::function<bool(std::uint32_t pid, const std::vector<std::string>& leading_args,
                       const std::filesystem::path& record)>
        is_own_launch;
    std::function<std::filesystem::path()> own_exe;
    // When a process started (see platform::process_start_time). The pid file's side file is
    // written from the same reading, so the real one stays the default where a test scripts the
    // processes themselves.
    std::function<std::optional<std::uint64_t>(std::uint32_t pid)> start_time =
        platform::process_start_time;
    // How long a stop waits for an ended tree to be gone, and how often it looks.
    std::chrono::milliseconds stop_wait{5000};
    std::chrono::milliseconds stop_step{50};
};

// The real processes.
ProcessPort system_process_port();

// The wrapper's arguments: the hidden command, "--", Self's id, the period, the generation and
// the session name. The "--" keeps an id that begins with '-' a positional; a hand-over builds
// its successor's command line with the same function, so both starts parse alike.
std::vector<std::string> psyche_wrapper_args(const std::string& self_id, std::uint64_t period,
                                             std::uint32_t generation,
                                             const std::string& session_name);

// `<self_id>-psyche-<gen>-<HH>-<MM>` for a local hour and minute.
std::string psyche_session_name(const std::string& self_id, std::uint32_t generation, int hour,
                                int minute);

// The caller's environment for a cold-started wrapper: without the hand-over marker (this start
// is no hand-over) and without ZARN_SESSION_ID, which is Self's session and would otherwise land
// in the psyche's records and in Psyche's own Claude hooks.
EnvPairs psyche_wrapper_env(const EnvPairs& caller);

// The pid file names a live process of this tool that is `self_id`'s wrapper. A reused pid,
// even another agent's listener, never counts; nor does a process that started at another time
// than the side file records (a pid file from an older version, without one, is judged by the
// launch check alone).
std::optional<std::uint32_t> running_wrapper(const std::string& self_id, const ProcessPort& port);
bool wrapper_running(const std::string& self_id, const ProcessPort& port);

// How long a starter waits for the wrapper it has just named to be found running.
inline constexpr std::chrono::milliseconds WRAPPER_LAUNCH_WAIT{5000};

// Waits until running_wrapper finds `pid`, which the pid file has just been made to name: true
// then; false once that process has ended or `limit` has passed. The caller still holds the
// agent's wrapper lock. A process spawned a moment ago may still be inside exec, where its
// command line cannot be read yet, and a start looking then would take it for no wrapper at all
// and spawn a second; so the lock goes only once the next look finds the new wrapper.
bool await_named_wrapper(const std::string& self_id, std::uint32_t pid, const ProcessPort& port,
                         std::chrono::milliseconds limit = WRAPPER_LAUNCH_WAIT);

enum class LaunchStatus {
    Shown,        // spawned, named by the pid file, and found running by a look
    Unseen,       // spawned and named, but it ended or did not show within the wait
    SpawnFailed,  // nothing was started (`detail`)
    NameFailed,   // started (`pid`), but the pid file could not name it (`detail`)
};

struct WrapperLaunch {
    LaunchStatus status = LaunchStatus::Shown;
    std::uint32_t pid = 0;
    std::string detail;
};

// The one way a wrapper of `self_id` is started, by `live start` and by a wrapper's hand-over
// alike: spawns `exe` with `args` and `env` through `port`, names the new process in the pid
// file, and waits (await_named_wrapper) until a look finds it running. The caller holds the
// agent's wrapper lock (`held`) through all of it and lets it go only afterwards: a start that
// looked before the new process's launch shows would take it for no wrapper and add a second
// one, and of two wrappers the one not named ends (a successor's resumed session with it). What
// to do with a process the pid file could not name is the caller's own choice.
WrapperLaunch launch_named_wrapper(const std::string& self_id, const std::filesystem::path& exe,
                                   const std::vector<std::string>& args, const EnvPairs& env,
                                   const ProcessPort& port, const platform::FileLock& held);

enum class PsycheStop {
    NotRunning,    // no wrapper of this agent ran
    Stopped,       // its tree was ended and is gone
    StillRunning,  // it was asked to end and is still there after the wait
};

// What a stop did, with the wrapper its one look found: the pid it ended, or could not end.
// Nothing when no wrapper ran. A caller reports this pid rather than look again, since a second
// look can miss a wrapper that only the stop's wait found.
struct PsycheStopped {
    PsycheStop outcome = PsycheStop::NotRunning;
    std::optional<std::uint32_t> pid;
};

// Removes the psyche perch's `ready` (the wrapper's own way out, which also reaches a hand-over
// successor the pid file missed); ends a running wrapper's tree and waits for it; soft-stops the
// psyche perch, since a killed wrapper cleans nothing up; removes the pid file while it still
// names the ended pid.
// The caller holds the agent's wrapper lock (lock_wrapper_slot), so no start slips in between.
PsycheStopped stop_psyche(const std::string& self_id, const ProcessPort& port);

// What a wrapper starting up finds under the agent's wrapper lock.
enum class WrapperSlot {
    Named,        // the pid file names this process: its starter or predecessor wrote it
    Claimed,      // no running wrapper was named; the pid file names this process now
    ClaimFailed,  // no running wrapper was named, and naming this one failed (`detail`)
    Taken,        // another running wrapper of the agent is named (`other`): this one must end
    LockFailed,   // the lock stayed held (`detail`)
};

struct SlotCheck {
    WrapperSlot slot = WrapperSlot::Named;
    std::uint32_t other = 0;
    std::string detail;
};

// Waits for the agent's wrapper lock (a starter holds it until it has written the pid file),
// then looks at the pid file. A wrapper nobody named (its starter died before writing the file)
// names itself, so the next start finds it.
SlotCheck take_wrapper_slot(const std::string& self_id, std::uint32_t own_pid,
                            const ProcessPort& port,
                            std::chrono::milliseconds wait = WRAPPER_LOCK_WAIT);

}  // namespace zarn
