#include "common/live/live_start.h"

#include <filesystem>
#include <system_error>

#include "common/home/id_validate.h"
#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/live/agent_upkeep.h"
#include "common/live/live_perches.h"
#include "common/live/psyche_context.h"
#include "common/live/psyche_status.h"
#include "common/live/wrapper_pid_file.h"
#include "platform/clock.h"
#include "platform/env.h"

namespace zarn {
namespace fs = std::filesystem;
namespace {

StartOutcome fail(StartStatus status, std::string detail = {}) {
    StartOutcome out;
    out.status = status;
    out.detail = std::move(detail);
    return out;
}

void remove_ready(const std::string& psyche) {
    std::error_code ec;
    fs::remove(ready_file(psyche), ec);
}

// One wrapper per agent: a second one would share the psyche perch, split its messages and
// run a second paid session. Nothing when the way is clear.
std::optional<StartOutcome> clear_the_way(const StartRequest& request, const StartContext& ctx) {
    const std::string psyche = request.self_id + std::string(PSYCHE_SUFFIX);
    const auto running = running_wrapper(request.self_id, ctx.processes);
    if (request.kind == BumpKind::Start && running) {
        std::error_code ec;
        if (fs::exists(ready_file(psyche), ec)) {
            StartOutcome out = fail(StartStatus::AlreadyRunning);
            out.pid = *running;
            return out;
        }
        // Without `ready` the wrapper is on its way out: finish it before starting anew.
    }
    if (request.kind == BumpKind::Revive || running) {
        // The pid the stop itself found: the look above can miss a wrapper that only the stop's
        // wait for it to show found.
        const auto stopped = stop_psyche(request.self_id, ctx.processes);
        if (stopped.outcome == PsycheStop::StillRunning) {
            StartOutcome out = fail(StartStatus::StopFailed);
            out.pid = stopped.pid.value_or(0);
            return out;
        }
    }
    return std::nullopt;
}

// The request's own faults, found before any lock is taken.
std::optional<StartOutcome> refuse_request(const StartRequest& request) {
    if (!is_valid_agent_id(request.self_id)) {
        return fail(StartStatus::InvalidId, InvalidAgentId{request.self_id}.text());
    }
    // A zero interval makes every inner poll pulse at once: a loop of paid turns.
    if (request.period && *request.period == 0)
        return fail(StartStatus::InvalidPeriod, "the period must be at least 1 second");
    return std::nullopt;
}

// The start itself, with the agent's wrapper lock held.
StartOutcome start_held(const StartRequest& request, const StartContext& ctx,
                        const platform::FileLock& held) {
    const std::string& id = request.self_id;
    const std::uint64_t period = request.period.value_or(DEFAULT_PSYCHE_PERIOD);
    if (auto taken = psyche_perch_collision(id)) return fail(StartStatus::Collision, *taken);

    bool listener_missing = false;
    switch (prepare_self_perch(id)) {
        case SelfPerch::Ready:
            break;
        case SelfPerch::NoListener:
            listener_missing = true;
            break;
        case SelfPerch::Unreadable:
            return fail(StartStatus::SelfPerchUnreadable);
        case SelfPerch::Failed:
            return fail(StartStatus::SelfPerchFailed);
    }
    if (auto stop = clear_the_way(request, ctx)) return *stop;

    agent_ids::bump(std::string(AGENT_IDS_PATH), id, request.kind);
    if (auto made = prepare_psyche_perch(id); !made) {
        return fail(StartStatus::PsychePerchFailed, made.error().message);
    }
    ctx.memory.fold_pending(id);
    const std::string psyche = id + std::string(PSYCHE_SUFFIX);
    // No wrapper runs now, so its log can move where context versioning keeps it.
    relocate_log_file(perch_dir(psyche) / "wrapper.log", psyche_dir(), id + ".log");

    const std::uint32_t gen = ctx.memory.generation(id).value_or(0);
    const auto args = psyche_wrapper_args(
        id, period, gen, psyche_session_name(id, gen, ctx.local_hour, ctx.local_minute));
    const auto launch = launch_named_wrapper(
        id, ctx.processes.own_exe(), args, psyche_wrapper_env(ctx.caller_env), ctx.processes, held);
    if (launch.status == LaunchStatus::SpawnFailed) {
        remove_ready(psyche);
        return fail(StartStatus::SpawnFailed, launch.detail);
    }
    if (launch.status == LaunchStatus::NameFailed) {
        // A wrapper no pid file names cannot be stopped, and the next start would add a second.
        ctx.processes.end_tree(launch.pid, std::nullopt);
        remove_ready(psyche);
        StartOutcome out = fail(StartStatus::PidFileFailed, launch.detail);
        out.pid = launch.pid;
        return out;
    }
    StartOutcome out;
    out.status = StartStatus::Started;
    out.pid = launch.pid;
    out.period = period;
    out.self_listener_missing = listener_missing;
    return out;
}

}  // namespace

StartOutcome start_psyche(const StartRequest& request, const StartContext& ctx) {
    if (auto refused = refuse_request(request)) return *refused;
    // Held from the look at the perch records and the running wrapper to the pid file naming the
    // new one: without it two starts could both find the way clear and each spawn a wrapper, or
    // a start of `<id>-psyche` could take the perch this start is making Psyche's.
    // A revive of a name that is no agent would start a new one, with its paid client calls,
    // usually from a mistyped id or another session's perch. Refused before the lock, whose file
    // would otherwise stay behind for that name for good.
    // A name another perch holds is named as such, as the start under the lock would.
    if (request.kind == BumpKind::Revive && !live_agent_known(request.self_id)) {
        if (auto taken = psyche_perch_collision(request.self_id)) {
            return fail(StartStatus::Collision, *taken);
        }
        return fail(StartStatus::NoAgent, no_agent_text(request.self_id));
    }
    auto slot = lock_wrapper_slot(request.self_id);
    if (!slot) return fail(StartStatus::LockFailed, slot.error().message);
    return start_held(request, ctx, *slot);
}

StartOutcome start_psyche_held(const StartRequest& request, const StartContext& ctx,
                               const platform::FileLock& held) {
    if (auto refused = refuse_request(request)) return *refused;
    return start_held(request, ctx, held);
}

std::optional<std::string> psyche_perch_collision(const std::string& id) {
    if (auto own = read_info_json(info_file(id)); own && own->state == PerchState::Psyche) {
        std::string text = "COLLISION: " + id + " is the psyche perch";
        if (is_psyche_id(id)) text += " of agent " + id.substr(0, id.size() - PSYCHE_SUFFIX.size());
        return text;
    }
    const std::string psyche = id + std::string(PSYCHE_SUFFIX);
    if (auto other = read_info_json(info_file(psyche));
        other && other->state != PerchState::Psyche) {
        return "COLLISION: " + psyche + " is a " + std::string(perch_state_name(other->state)) +
               " perch, not the psyche perch of agent " + id;
    }
    return std::nullopt;
}

StartContext system_start_context() {
    StartContext ctx;
    ctx.processes = system_process_port();
    ctx.caller_env = platform::env_all();
    ctx.memory.generation = [](const std::string& self_id) -> std::optional<std::uint32_t> {
        if (auto status = read_psyche_status(self_id)) return status->generation;
        return std::nullopt;
    };
    ctx.memory.fold_pending = [](const std::string& self_id) {
        // The drop files wait under the project folder the start runs in, as a download finds
        // them; the sections go into the context file, the text itself is not needed here.
        std::error_code ec;
        const auto here = std::filesystem::current_path(ec);
        if (ec) return;
        std::string folded;
        (void)append_pending_sections(folded, here, self_id);
    };
    const auto local = platform::local_time(platform::now_unix());
    ctx.local_hour = local.tm.tm_hour;
    ctx.local_minute = local.tm.tm_min;
    return ctx;
}

}  // namespace zarn
