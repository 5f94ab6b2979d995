#include "common/live/service_loop.h"

#include <algorithm>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/session/perch_discovery.h"
#include "platform/env.h"

namespace zarn {

void run_service_loop(const ServiceLoopPort& port, std::chrono::milliseconds cycle,
                      const std::function<RoundOutcome()>& round, const ServiceMessageTaker& take) {
    SteadyTime next_round = port.now();
    while (!port.should_end()) {
        if (port.now() >= next_round) {
            if (round() == RoundOutcome::End) return;
            // Counted from the end of the round, so a slow round never makes the next one due
            // at once and the loop never runs rounds back to back.
            next_round = port.now() + cycle;
            continue;  // the round may have taken long: look at the end check again first
        }
        port.wait(next_round, take);
    }
}

std::chrono::milliseconds service_cycle_from(const std::optional<std::string>& value) {
    const auto max_seconds = static_cast<std::uint64_t>(SERVICE_CYCLE.count());
    if (!value || value->empty() || value->size() > 6) return SERVICE_CYCLE;
    std::uint64_t seconds = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') return SERVICE_CYCLE;
        seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (seconds == 0 || seconds > max_seconds) return SERVICE_CYCLE;
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::chrono::milliseconds service_cycle() {
    return service_cycle_from(platform::env_get(SERVICE_CYCLE_ENV));
}

std::vector<std::string> service_args(const char* command, const std::string& spine_id,
                                      const std::string& touch_id) {
    return {command, "--", spine_id, touch_id};
}

std::optional<std::uint32_t> running_service(const std::string& id, const char* command,
                                             const std::string& spine_id,
                                             const std::string& touch_id, const ProcessPort& port) {
    if (!is_perch_online(id)) return std::nullopt;
    const auto pid = get_pid_from_info(perch_dir(id));
    if (!pid) return std::nullopt;
    if (!port.is_own_launch(*pid, service_args(command, spine_id, touch_id), info_file(id))) {
        return std::nullopt;
    }
    return pid;
}

}  // namespace zarn
