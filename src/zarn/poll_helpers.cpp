#include "zarn/poll_helpers.h"

#include <system_error>

#include "common/home/handoff.h"
#include "common/home/id_validate.h"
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

std::optional<std::uint32_t> parent_named_by_wrapper(std::string_view perch_id,
                                                     const std::optional<std::string>& env_pid,
                                                     const std::optional<std::string>& env_perch,
                                                     std::uint32_t actual_parent) {
    // Any process of the user can set these: they only spare the walk when they say what the
    // operating system says anyway, so a wrong value can point the record nowhere new.
    if (!env_pid || !env_perch || *env_perch != perch_id || !is_valid_perch_id(perch_id)) {
        return std::nullopt;
    }
    if (env_pid->empty() || env_pid->size() > 10 || (*env_pid)[0] == '0') return std::nullopt;
    std::uint64_t pid = 0;
    for (const char c : *env_pid) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (pid <= 1 || pid != actual_parent) return std::nullopt;
    return actual_parent;
}

}  // namespace zarn
