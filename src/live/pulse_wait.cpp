// `live pulse-wait`: waits until a message or a pulse is due for the caller's own agent.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "cli/runner_decls.h"
#include "common/home/id_validate.h"
#include "common/live/agent_upkeep.h"
#include "common/session/perch_common.h"
#include "live/finish_output.h"
#include "platform/clock.h"

namespace zarn {
namespace {

// Far beyond any wait anyone asks for, and small enough that the deadline cannot overflow the
// steady clock.
constexpr std::uint64_t LONGEST_WAIT_SECONDS = 100ULL * 365 * 24 * 3600;

// The caller's own agent, when its perch name is an id at all.
std::optional<std::string> waiting_agent() {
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
    const auto id = waiting_agent();
    for (;;) {
        const WaitSignal signal = id ? pulse_wait_signal(*id, now_unix()) : WaitSignal::None;
        if (signal == WaitSignal::Message) {
            std::printf("MESSAGE_WAITING: %s\n", id->c_str());
            return finish_output(0);
        }
        if (signal == WaitSignal::Pulse) {
            std::printf("PULSE_DUE: %s\n", id->c_str());
            return finish_output(0);
        }
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::seconds(1)));
    }
    std::printf("TIMEOUT:%s%s\n", id ? " " : "", id ? id->c_str() : "");
    return finish_output(0);
}

}  // namespace zarn
