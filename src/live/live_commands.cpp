// `live pulse-wait`, `live context-save` and `live clear-psyche`.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "cli/runner_decls.h"
#include "common/home/id_validate.h"
#include "common/live/agent_upkeep.h"
#include "common/live/psyche_context.h"
#include "common/session/perch_common.h"
#include "live/hints.h"
#include "live/own_agent.h"
#include "platform/clock.h"

namespace zarn {
namespace {

int finish(int rc) {
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? rc : 1;
}

// Far beyond any wait anyone asks for, and small enough that the deadline cannot overflow the
// steady clock.
constexpr std::uint64_t LONGEST_WAIT_SECONDS = 100ULL * 365 * 24 * 3600;

// The caller's own agent, when its perch name is an id at all.
std::optional<std::string> own_agent() {
    auto id = find_calling_perch();
    if (id && !is_valid_agent_id(*id)) return std::nullopt;
    return id;
}

}  // namespace

int run_live_pulse_wait(const cli::live::PulseWait& args) {
    using Clock = std::chrono::steady_clock;
    const auto seconds = std::min(args.seconds, LONGEST_WAIT_SECONDS);
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    // Without an own perch there is nothing to look at; the wait still lasts, so a caller's
    // loop keeps its pace.
    const auto id = own_agent();
    for (;;) {
        const WaitSignal signal = id ? pulse_wait_signal(*id, now_unix()) : WaitSignal::None;
        if (signal == WaitSignal::Message) {
            std::printf("MESSAGE_WAITING: %s\n", id->c_str());
            return finish(0);
        }
        if (signal == WaitSignal::Pulse) {
            std::printf("PULSE_DUE: %s\n", id->c_str());
            return finish(0);
        }
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::seconds(1)));
    }
    std::printf("TIMEOUT:%s%s\n", id ? " " : "", id ? id->c_str() : "");
    return finish(0);
}

int run_live_context_save(const cli::live::ContextSave& args) {
    if (auto ok = validate_agent_id(args.self_id); !ok) {
        std::fprintf(stderr, "%s\n", printable(ok.error().message).c_str());
        return 1;
    }
    const std::string summary = join_summary(args.summary);
    if (summary.empty()) {
        std::fprintf(stderr, "EMPTY_SUMMARY: %s (nothing saved)\n", args.self_id.c_str());
        return 1;
    }
    // Appended, never rewritten: the running Psyche edits the same file itself.
    const auto section = context_save_section(summary, rfc3339_local(now_unix()));
    if (auto saved = append_context_section(ctx_md_path(args.self_id), section); !saved) {
        std::fprintf(stderr, "CONTEXT_SAVE_FAILED: %s: %s\n", args.self_id.c_str(),
                     saved.error().message.c_str());
        return 1;
    }
    std::printf("CONTEXT_SAVED: %s\n", args.self_id.c_str());
    return finish(0);
}

int run_live_clear_psyche(const cli::live::ClearPsyche& args) {
    const auto id = agent_or_own(args.self_id);
    if (!id) return 1;
    if (clear_psyche(*id, system_process_port()) == ClearOutcome::Running) {
        std::fprintf(stderr,
                     "PSYCHE_RUNNING: the wrapper of %s is running; stop it first with `%s`\n",
                     id->c_str(), stop_command_hint(*id).c_str());
        return 1;
    }
    std::printf("CLEARED: %s-psyche\n", id->c_str());
    return finish(0);
}

}  // namespace zarn
