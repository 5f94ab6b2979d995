// `live start`, `live revive` and `reboot`: bring an agent's Psyche up, or restart it; and
// `live fork`, which gives one agent's Psyche memory to a new agent and starts that one the same
// way.

#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "cli/runner_decls.h"
#include "common/home/id_validate.h"
#include "common/home/zarnery.h"
#include "common/live/agent_upkeep.h"
#include "common/live/fork_files.h"
#include "common/live/live_start.h"
#include "common/live/psyche_context.h"
#include "common/live/wrapper_pid_file.h"
#include "live/hints.h"
#include "live/own_agent.h"

namespace zarn {
namespace {

int report_start(const StartRequest& request, const StartOutcome& out) {
    const std::string& id = request.self_id;
    switch (out.status) {
        case StartStatus::Started:
            if (out.self_listener_missing) {
                std::fprintf(stderr, "note: no listener runs for %s; run `%s`\n", id.c_str(),
                             listener_command_hint(id).c_str());
            }
            std::printf("%s %s pid=%u period=%llus\n",
                        request.kind == BumpKind::Revive ? "REVIVED:" : "STARTED:", id.c_str(),
                        out.pid, static_cast<unsigned long long>(out.period));
            return std::fflush(stdout) == 0 ? 0 : 1;
        case StartStatus::AlreadyRunning:
            std::printf("ALREADY_RUNNING: %s pid=%u; use `%s` to restart it\n", id.c_str(), out.pid,
                        revive_command_hint(id).c_str());
            return std::fflush(stdout) == 0 ? 0 : 1;
        case StartStatus::InvalidId:
            std::fprintf(stderr, "%s\n", out.detail.c_str());
            return 1;
        case StartStatus::Collision:
            std::fprintf(stderr, "%s\n", out.detail.c_str());
            return 1;
        case StartStatus::NoAgent:
            std::fprintf(stderr, "%s; start it with $LIVE start -- %s\n", out.detail.c_str(),
                         id.c_str());
            return 1;
        case StartStatus::InvalidPeriod:
            std::fprintf(stderr, "INVALID_PERIOD: %s\n", out.detail.c_str());
            return 1;
        case StartStatus::SelfPerchUnreadable:
            std::fprintf(stderr,
                         "SELF_PERCH_UNREADABLE: perch %s has an unreadable info.json; run "
                         "`zarn doctor`\n",
                         id.c_str());
            return 1;
        case StartStatus::SelfPerchFailed:
            std::fprintf(stderr, "SELF_PERCH_FAILED: cannot set up perch %s\n", id.c_str());
            return 1;
        case StartStatus::PsychePerchFailed:
            std::fprintf(stderr, "PSYCHE_PERCH_FAILED: %s\n", out.detail.c_str());
            return 1;
        case StartStatus::StopFailed:
            std::fprintf(stderr, "STOP_FAILED: the wrapper of %s (pid %u) is still running\n",
                         id.c_str(), out.pid);
            return 1;
        case StartStatus::LockFailed:
            std::fprintf(stderr, "LOCK_FAILED: %s\n", out.detail.c_str());
            return 1;
        case StartStatus::SpawnFailed:
            std::fprintf(stderr, "SPAWN_FAILED: %s\n", out.detail.c_str());
            return 1;
        case StartStatus::PidFileFailed:
            std::fprintf(stderr, "PIDFILE_FAILED: %s; the new wrapper was ended\n",
                         out.detail.c_str());
            return 1;
    }
    return 1;
}

int start_or_revive(const std::string& id, std::optional<std::uint64_t> period, BumpKind kind) {
    const StartRequest request{id, period, kind};
    return report_start(request, start_psyche(request, system_start_context()));
}

}  // namespace

int run_live_start(const cli::live::Start& args) {
    return start_or_revive(args.id, args.period, BumpKind::Start);
}

int run_live_revive(const cli::live::Revive& args) {
    return start_or_revive(args.id, args.period, BumpKind::Revive);
}

// A revive with the default period, for the given agent or the caller's own.
int run_reboot(const cli::Reboot& args) {
    const auto id = agent_or_own(args.id);
    if (!id) return 1;
    return start_or_revive(*id, std::nullopt, BumpKind::Revive);
}

int run_live_fork(const cli::live::Fork& args) {
    // The start would refuse this period; refusing it first leaves no copied files behind.
    if (args.period && *args.period == 0) {
        std::fprintf(stderr, "INVALID_PERIOD: the period must be at least 1 second\n");
        return 1;
    }
    // A fork refused by its checks takes no lock: the lock's file would stay in the home for a
    // name that never became an agent. So the checks come first, and again under the lock.
    if (auto ok = check_fork(args.src, args.new_id); !ok) {
        std::fprintf(stderr, "%s\n", ok.error().message.c_str());
        return 1;
    }
    // The copy and the start under one hold of the new agent's lock, the checks made again
    // under it: a start of the new id, or of a name its psyche perch would collide with, cannot
    // slip in between and leave the copied memory to an agent the fork then refuses.
    auto slot = lock_wrapper_slot(args.new_id);
    if (!slot) {
        std::fprintf(stderr, "LOCK_FAILED: %s\n", slot.error().message.c_str());
        return 1;
    }
    auto copied = fork_files_only(args.src, args.new_id);
    if (!copied) {
        std::fprintf(stderr, "%s\n", copied.error().message.c_str());
        return 1;
    }
    std::printf("FORKED: %s -> %s (%s.md%s)\n", args.src.c_str(), args.new_id.c_str(),
                args.src.c_str(), copied->copied_memformat ? " and its memformat file" : "");
    if (copied->replaced_context) {
        std::printf("note: the stored context of %s was replaced\n", args.new_id.c_str());
    }
    const StartRequest request{args.new_id, args.period, BumpKind::Start};
    return report_start(request, start_psyche_held(request, system_start_context(), *slot));
}

}  // namespace zarn
