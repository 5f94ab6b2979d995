#pragma once
// Handing the wrapper's place to a newer installed version, over only what the hand-over reads
// of the wrapper: what its successor resumes, its command line, the ports it goes through and
// the log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/live/psyche_wrapper.h"
#include "live/wrapper/ports.h"

namespace zarn {

// Borrowed from the wrapper for one hand-over; it outlives none of its members.
struct WrapperHandoff {
    const std::string& self_id;
    const std::string& psyche_id;
    // The configured period: a pending one-shot override belongs to this process only.
    std::uint64_t period = 0;
    std::uint32_t gen = 0;
    const std::string& session_name;
    // The session the successor resumes and when it was launched fresh.
    const std::string& session_uuid;
    std::chrono::steady_clock::time_point last_fresh_launch;
    WrapperProcesses& processes;
    // How a wrapper of the agent is found running: the successor must show before the agent's
    // lock goes. Its spawn is not used; the successor starts through `processes`.
    const ProcessPort& wrappers;
    WrapperClock& clock;
    WrapperLog log;
};

// `wrapper-state.json` in the psyche's perch: what a successor takes over.
std::filesystem::path handoff_state_path(const std::string& psyche_id);

// Saves the session for the successor, starts `target` as it and names it in the pid file, and
// keeps the agent's lock until the successor shows; then ends the process without clean-up.
// Returns only when the successor could not be started, or ended before it showed: then this
// process is named in the pid file again (under the same lock) and goes on as the wrapper.
void perform_wrapper_handoff(const WrapperHandoff& from, const WrapperExe& target);

}  // namespace zarn
