#pragma once
// The loop the Spine and Touch share: each is a long-running process of this tool that serves a
// perch of its own in process and does one round of work per cycle. Every effect the loop has
// (the clock, the wait for messages, the end check) goes through a port, so a scripted run of a
// whole loop ends in milliseconds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/live/psyche_wrapper.h"

namespace zarn {

using SteadyTime = std::chrono::steady_clock::time_point;

// The cycle when nothing shortens it.
inline constexpr std::chrono::seconds SERVICE_CYCLE{60};
inline constexpr const char* SERVICE_CYCLE_ENV = "ZARN_TEST_CYCLE_SECONDS";
inline constexpr const char* SPINE_COMMAND = "_spine-wrapper";
inline constexpr const char* TOUCH_COMMAND = "_touch-wrapper";

// Gets the EVENT line of one message to the loop's perch; true once the message is dealt with.
// False leaves it with its sender (which spools it) or in the spool, so it comes again.
using ServiceMessageTaker = std::function<bool(const std::string& event_line)>;

struct ServiceLoopPort {
    std::function<SteadyTime()> now;
    // Takes messages until `deadline`; a real wait returns sooner (within the listener's poll
    // time-out), so `should_end` is asked often.
    std::function<void(SteadyTime deadline, const ServiceMessageTaker& take)> wait;
    // The loop's perch lost its `ready`, another copy took it over, or a stop was asked for.
    std::function<bool()> should_end;
};

enum class RoundOutcome { Continue, End };

// Runs `round` at once and then once per `cycle`, taking messages in between, until
// `should_end` holds or a round ends the loop.
void run_service_loop(const ServiceLoopPort& port, std::chrono::milliseconds cycle,
                      const std::function<RoundOutcome()>& round, const ServiceMessageTaker& take);

// The cycle: SERVICE_CYCLE, or shorter for tests through SERVICE_CYCLE_ENV (a whole number of
// seconds from 1 to 60).
std::chrono::milliseconds service_cycle();

// The command line that starts a loop: the hidden command, "--", the Spine id, the Touch id.
std::vector<std::string> service_args(const char* command, const std::string& spine_id,
                                      const std::string& touch_id);

// The pid of the live process of this tool, started with `service_args(command, ...)`, that
// serves perch `id` now: `id` is online and its record names that process. Nothing otherwise;
// a recorded pid that was reused never counts.
std::optional<std::uint32_t> running_service(const std::string& id, const char* command,
                                             const std::string& spine_id,
                                             const std::string& touch_id, const ProcessPort& port);

}  // namespace zarn
