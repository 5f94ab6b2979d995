#pragma once
// One core for `live start` and `live revive`: it brings an agent's Psyche up, with exactly one
// wrapper per agent.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/home/agent_ids.h"
#include "common/live/psyche_wrapper.h"
#include "platform/lock.h"

namespace zarn {

// Psyche's pulse interval when `--period` is not given.
inline constexpr std::uint64_t DEFAULT_PSYCHE_PERIOD = 1200;

// What the start needs from the psyche memory records. Each gives nothing until it is wired.
struct PsycheMemoryPort {
    // The generation the agent's status record holds.
    std::function<std::optional<std::uint32_t>(const std::string& self_id)> generation =
        [](const std::string&) { return std::nullopt; };
    // Folds the project's pending drop files for the agent into its context file, so a signoff
    // file left from an earlier session cannot end the new Psyche at its first turn.
    std::function<void(const std::string& self_id)> fold_pending = [](const std::string&) {};
};

struct StartRequest {
    std::string self_id;
    std::optional<std::uint64_t> period;
    BumpKind kind = BumpKind::Start;  // Start or Revive
};

enum class StartStatus {
    Started,
    AlreadyRunning,  // start only: a wrapper runs and the psyche perch is ready
    InvalidId,
    InvalidPeriod,
    NoAgent,    // revive only: the id is no live agent (live_agent_known), nothing was touched
    Collision,  // the id, or its psyche perch's name, belongs to another perch
    SelfPerchUnreadable,
    SelfPerchFailed,
    PsychePerchFailed,
    StopFailed,  // the old wrapper's tree was still there after the wait
    LockFailed,  // another start or stop of the agent held its wrapper lock too long
    SpawnFailed,
    PidFileFailed,
};

struct StartOutcome {
    StartStatus status = StartStatus::Started;
    std::uint32_t pid = 0;  // the new wrapper, or the one already running
    std::uint64_t period = 0;
    bool self_listener_missing = false;  // Self's perch records no live listener
    std::string detail;                  // the error's own words, where there is one
};

// The environment comes in whole (the caller's), and the local hour and minute name the session.
struct StartContext {
    ProcessPort processes;
    PsycheMemoryPort memory;
    EnvPairs caller_env;
    int local_hour = 0;
    int local_minute = 0;
};

// Takes the agent's wrapper lock (lock_wrapper_slot) for the whole start, from the look at the
// perch records to the pid file naming the new wrapper.
StartOutcome start_psyche(const StartRequest& request, const StartContext& context);

// The same for a caller that holds that lock already (`held`), so that what it did before the
// start is covered by the same hold: a fork copies the memory under it.
StartOutcome start_psyche_held(const StartRequest& request, const StartContext& context,
                               const platform::FileLock& held);

// An agent's Psyche lives in the perch `<id>-psyche`. Starting an agent whose id is another
// agent's psyche perch would turn that perch into a live one; starting an agent whose
// `<id>-psyche` belongs to a perch of another kind would turn that one into a psyche perch.
// Either is refused with its "COLLISION: ..." line; nothing when the way is clear (a record
// that cannot be read is no collision: the start deals with it as before). `id` is valid. The
// answer holds only while the caller holds `id`'s wrapper lock.
std::optional<std::string> psyche_perch_collision(const std::string& id);

// The context of a real start: the system's processes, this process's environment and clock.
StartContext system_start_context();

}  // namespace zarn
