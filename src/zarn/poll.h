#pragma once
// The listener of a perch (`poll`): takes messages from its loopback socket and its spool and
// prints each as one EVENT line on standard output; fires the agent's due pulses, announces its
// drop files to its psyche, emits PULSE_TRIGGER when its pulse interval passes idle, and defers
// to its wrapper (exit 2) when a newer installed version waits.

#include <cstdint>
#include <optional>
#include <string>

namespace zarn {

struct PollOptions {
    std::string id;
    std::string mode = "listen";
    // Accepted for the callers that pass it: every listener sets its perch up when it starts
    // (record, and the ready marker unless it serves a psyche), so the flag adds nothing.
    bool setup = false;
    bool live = false;
    bool psyche = false;
    std::uint64_t timeout_ms = 500;
    std::optional<std::string> session_id;
    std::optional<std::uint64_t> pulse_interval_s;
    bool once = false;
};

// The exit code: 0 after an orderly end, 1 on a failure, 2 only for the hand-over deferral.
int poll_main(const PollOptions& opt);

}  // namespace zarn
