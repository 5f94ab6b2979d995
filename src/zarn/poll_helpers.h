#pragma once
// Small pure pieces of the listener: how long one wait may last, the argument list for running
// the same listener in a newer executable, and which session id a listener records.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

using MonoTime = std::chrono::steady_clock::time_point;

// now + interval_ms, brought forward to the wall-clock second `next_epoch` when that comes
// sooner. Huge intervals saturate instead of wrapping the clock.
MonoTime compute_loop_deadline(std::uint64_t interval_ms, std::optional<std::int64_t> next_epoch);

// "poll", then "--psyche" or else "--live" when set, then "--", id, "listen". Never the one-off
// options: the newer executable must not redo the perch set-up.
std::vector<std::string> argv_rewrite(std::string_view id, bool live, bool psyche);

// This process was started by a hand-over to a newer installed version.
bool is_handoff_child();

enum class HandoffAction {
    Stay,   // keep running in this version
    Defer,  // exit 2 so that the wrapper hands itself over
    Rerun,  // run the same listener in the newer executable and pass its exit code on
};

// Under a wrapper a newer version is always deferred to the wrapper. Outside one only a stream
// listener re-runs itself (a one-shot or pulse-interval caller expects this process's answer),
// and never one that a hand-over itself started.
HandoffAction decide_handoff(bool newer_available, bool under_wrapper, bool stream_mode,
                             bool handoff_child);

// The parent a psyche's inner poll records, as its wrapper named it (WRAPPER_PID_ENV and
// WRAPPER_PERCH_ENV): the pid, when it is a plain decimal number that is this process's actual
// parent (`actual_parent`, never pid 0 or 1) and the perch is `perch_id`, a valid id. nullopt
// otherwise, and the caller walks the process table as for any other listener.
std::optional<std::uint32_t> parent_named_by_wrapper(std::string_view perch_id,
                                                     const std::optional<std::string>& env_pid,
                                                     const std::optional<std::string>& env_perch,
                                                     std::uint32_t actual_parent);

// --session-id, else ZARN_SESSION_ID, else the earlier record's, else a synthetic id. Values
// that are not session-id shaped are passed over (the option itself is refused earlier).
std::string choose_session_id(const std::optional<std::string>& option,
                              const std::optional<std::string>& env_value,
                              const std::optional<std::string>& earlier);

}  // namespace zarn
