#include "common/live/service_loop.h"

#include <algorithm>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/session/perch_discovery.h"
#include "platform/env.h"
#include "platform/test_seam.h"

namespace zarn {

void run_service_loop(const ServiceLoopPort& port, std::chrono::milliseconds cycle,
                      const std::function<RoundOutcome()>& round, const ServiceMessageTaker& take) {
    SteadyTime next_round = port.now();
    while (!port.should_end()) {
        if (port.now() >= next_round) {
            // The loop lives for hours: each round looks at its folders afresh, since another
            // command may have removed one since the last.
            forget_checked_folders();
            if (round() == RoundOutcome::End) return;
            // Counted from the end of the round, so a slow round never makes the next one due
            // at once and the loop never runs rounds back to back.
            next_round = port.now() + cycle;
            continue;  // the round may have taken long: look at the end check again first
        }
        port.wait(next_round, take);
    }
}

std::chrono::milliseconds service_cycle() {
    return platform::seam_limit(SERVICE_CYCLE_ENV, SERVICE_CYCLE, std::chrono::seconds(1));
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
