// Handing the wrapper's place to a newer installed version, and taking it over as that version.

#include "live/wrapper/handover.h"

#include <chrono>
#include <system_error>

#include "live/wrapper/log_format.h"

#include "common/home/handoff.h"
#include "common/home/wrapper_state.h"
#include "common/home/zarnery.h"
#include "common/live/psyche_wrapper.h"
#include "common/live/wrapper_pid_file.h"
#include "common/session/perch_common.h"
#include "live/wrapper/lifecycle.h"
#include "live/wrapper/state.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "util/win_cmdline.h"

namespace zarn {

namespace {

// A wall clock before 1970 reads as 0, as the epoch conversions expect.
std::int64_t unix_now() {
    return std::max<std::int64_t>(now_unix(), 0);
}

bool handoff_marked(const EnvPairs& env) {
    // Windows names ignore case. Where the system keeps two spellings apart, the exact one is
    // the variable this tool sets.
    const std::string* other_spelling = nullptr;
    for (const auto& [name, value] : env) {
        if (name == WRAPPER_HANDOFF_ENV) return value == "1";
        if (!other_spelling && env_key_eq(name, WRAPPER_HANDOFF_ENV)) other_spelling = &value;
    }
    return other_spelling != nullptr && *other_spelling == "1";
}

// How long a hand-over watches its successor, once the lock is let go, for taking the saved
// session or ending: the launch wait again, in steps of the wrapper's clock.
constexpr std::chrono::milliseconds TAKE_OVER_STEP{10};
constexpr int TAKE_OVER_STEPS = static_cast<int>(WRAPPER_LAUNCH_WAIT / TAKE_OVER_STEP);

// False when the successor ended before it took the saved session (`wrapper-state.json`, which it
// removes as it reads it). One still running at the end of the watch, or one given no saved
// session to take, counts as taken over.
bool successor_took_over(const WrapperHandoff& from, std::uint32_t successor) {
    for (int step = 0; step < TAKE_OVER_STEPS; ++step) {
        std::error_code ec;
        if (!std::filesystem::exists(handoff_state_path(from.psyche_id), ec) && !ec) return true;
        if (!from.wrappers.alive(successor)) return false;
        from.clock.sleep(TAKE_OVER_STEP);
    }
    return true;
}

// The pid file names this process again, its start time beside it; the caller holds the lock.
void name_this_wrapper_again(const WrapperHandoff& from) {
    const auto own = static_cast<std::uint32_t>(platform::current_pid());
    if (auto named = write_wrapper_pid(from.self_id, own); !named) {
        from.log(log_text("HANDOFF wrapper: failed to name this wrapper again in {}: {}",
                          psyche_wrapper_pid_file(from.self_id).string(), named.error().message));
        return;
    }
    from.log(log_text("HANDOFF wrapper: pid file names this wrapper again (pid={})", own));
}

}  // namespace

std::filesystem::path handoff_state_path(const std::string& psyche_id) {
    return perch_dir(psyche_id) / WRAPPER_STATE_FILE;
}

void perform_wrapper_handoff(const WrapperHandoff& from, const WrapperExe& target) {
    WrapperHandoffState saved;
    saved.session_uuid = from.session_uuid;
    saved.gen = from.gen;
    saved.last_fresh_launch_epoch =
        instant_to_epoch_at(from.last_fresh_launch, from.clock.now(), unix_now());
    // Written before the spawn, so the successor always finds it; without it the successor
    // still runs, only with a fresh session.
    if (auto w = write_atomic(handoff_state_path(from.psyche_id), saved); !w) {
        from.log(log_text("HANDOFF wrapper: state write failed: {}", w.error().message));
    }

    // The configured period: a pending one-shot override belongs to this process only.
    const auto args = psyche_wrapper_args(from.self_id, from.period, from.gen, from.session_name);
    const auto env = env_with(from.processes.environment(), WRAPPER_HANDOFF_ENV, "1");
    std::uint32_t successor = 0;
    {
        // Held from the spawn until the successor shows, as a start holds it for the wrapper it
        // starts: a start in between would find this wrapper gone and the successor not yet
        // showing, and add a second wrapper, which the successor would then find named and
        // leave to, its resumed session with it. The successor waits for the lock, then finds
        // itself named.
        auto slot = lock_wrapper_slot(from.self_id);
        if (!slot) {
            from.log(log_text("HANDOFF wrapper: {}", slot.error().message));
            return;
        }
        ProcessPort port = from.wrappers;
        port.spawn_detached = [&from](const std::filesystem::path& exe,
                                      const std::vector<std::string>& argv, const EnvPairs& vars) {
            return from.processes.spawn_detached(exe, argv, vars);
        };
        const auto launch = launch_named_wrapper(from.self_id, target, args, env, port, *slot);
        if (launch.status == LaunchStatus::SpawnFailed) {
            from.log("HANDOFF wrapper: spawn_detached returned err");
            return;
        }
        if (launch.status == LaunchStatus::NameFailed) {
            from.log(log_text("HANDOFF wrapper: failed to update pid file {}: {}",
                              psyche_wrapper_pid_file(from.self_id).string(), launch.detail));
            // Still naming this process, which exits now, the file would send the successor
            // away as a second wrapper; without it the successor names itself.
            std::error_code ec;
            std::filesystem::remove(psyche_wrapper_pid_file(from.self_id), ec);
        }
        if (launch.status == LaunchStatus::Unseen && !port.alive(launch.pid)) {
            // A build that answered its version check and then died at its start, before any
            // look found it: nobody would serve the agent if this process left. It names itself
            // again while it still holds the lock and goes on as before.
            from.log(log_text("HANDOFF wrapper: successor pid={} ended at its start", launch.pid));
            name_this_wrapper_again(from);
            return;
        }
        successor = launch.pid;
    }
    // The successor needs the lock to take its place, so only now can it show whether it lives
    // to take the saved session. One that dies first (a look may have caught it in the moment
    // between its start and its end) leaves this wrapper to go on, unless a start or stop named
    // another meanwhile.
    if (!successor_took_over(from, successor)) {
        from.log(log_text("HANDOFF wrapper: successor pid={} ended at its start", successor));
        auto slot = lock_wrapper_slot(from.self_id);
        if (!slot) {
            from.log(log_text("HANDOFF wrapper: {}", slot.error().message));
        } else if (const auto named = read_wrapper_pid(from.self_id);
                   named.state == PidFileState::Pid && named.pid == successor) {
            name_this_wrapper_again(from);
            return;
        }
    }
    from.log(log_text("HANDOFF wrapper: new pid={}, exiting", successor));
    // No cleanup: soft-stopping the perches would tell the successor that Self is gone.
    from.processes.exit_process(0);
}

void WrapperState::hydrate_from_handoff() {
    const auto path = handoff_state_path(psyche_id);
    std::error_code ec;
    if (!handoff_marked(ports_.processes->environment())) {
        // A cold start: a state left by a failed spawn must never resume an old session here.
        if (std::filesystem::remove(path, ec)) {
            log("cold start: removed an unused wrapper-state.json");
        }
        return;
    }
    const bool present = std::filesystem::exists(path, ec);
    auto saved = load_and_delete(path);
    if (!saved) {
        if (present) log("HANDOFF: wrapper-state.json unreadable, starting cold");
        return;
    }
    // The id becomes the value of the client's --resume; one that is no UUID could be an option.
    if (!is_uuid_shape(saved->session_uuid)) {
        log("HANDOFF: wrapper-state.json session_uuid is not a UUID, starting cold");
        return;
    }
    session_uuid = saved->session_uuid;
    gen = saved->gen;
    last_fresh_launch =
        epoch_to_instant_at(saved->last_fresh_launch_epoch, ports_.clock->now(), unix_now());
    hydrated_from_handoff = true;
}

}  // namespace zarn
