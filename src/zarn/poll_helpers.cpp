#include "zarn/poll_helpers.h"

#include <system_error>

#include "common/home/handoff.h"
#include "common/home/zarnery.h"
#include "common/messaging/pulses.h"
#include "common/session/perch_common.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace zarn {
MonoTime compute_loop_deadline(std::uint64_t interval_ms, std::optional<std::int64_t> next_epoch) {
    // Far enough for any caller, near enough that the clock's nanosecond count cannot overflow.
    constexpr std::uint64_t MAX_WAIT_MS = 50ULL * 365 * 24 * 3600 * 1000;
    const auto now = std::chrono::steady_clock::now();
    const auto base = now + std::chrono::milliseconds(
                                static_cast<std::int64_t>(std::min(interval_ms, MAX_WAIT_MS)));
    if (!next_epoch) return base;
    const std::int64_t now_s = now_unix();
    std::int64_t until_due = 0;
    if (*next_epoch > now_s) until_due = *next_epoch - now_s;  // no overflow: now_s >= 0
    const std::int64_t cap_s = static_cast<std::int64_t>(MAX_WAIT_MS / 1000);
    const auto due = now + std::chrono::seconds(std::min(until_due, cap_s));
    return std::min(base, due);
}

std::vector<std::string> argv_rewrite(std::string_view id, bool live, bool psyche) {
    std::vector<std::string> out{"poll"};
    if (psyche) {
        out.push_back("--psyche");
    } else if (live) {
        out.push_back("--live");
    }
    // An id may begin with a hyphen: after "--" it can only be the id, never an option.
    out.insert(out.end(), {"--", std::string(id), "listen"});
    return out;
}

bool is_handoff_child() {
    return env_present(HANDOFF_CHILD_ENV);
}

HandoffAction decide_handoff(bool newer_available, bool under_wrapper, bool stream_mode,
                             bool handoff_child) {
    if (!newer_available) return HandoffAction::Stay;
    if (under_wrapper) return HandoffAction::Defer;
    if (stream_mode && !handoff_child) return HandoffAction::Rerun;
    return HandoffAction::Stay;
}

std::string choose_session_id(const std::optional<std::string>& option,
                              const std::optional<std::string>& env_value,
                              const std::optional<std::string>& earlier) {
    for (const auto* v : {&option, &env_value, &earlier}) {
        if (*v && is_session_id_shape(**v)) return **v;
    }
    return synthetic_session_id();
}

}  // namespace zarn
