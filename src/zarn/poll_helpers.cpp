#include "zarn/poll_helpers.h"

#include <system_error>

#include "common/event.h"
#include "common/handoff.h"
#include "common/zarnery.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "zarn/pulses.h"

namespace zarn {
namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::vector<DropFile> scan_drop_files(const std::filesystem::path& dir, std::string_view id) {
    std::vector<DropFile> out;
    for (const char* kind : {"commune", "signoff"}) {
        const auto candidate =
            dir / ".claude" / platform::u8path(std::string(id) + "-" + kind + ".md");
        std::error_code ec;
        const auto st = std::filesystem::status(candidate, ec);
        if (ec || !std::filesystem::exists(st)) continue;
        auto resolved = std::filesystem::canonical(candidate, ec);
        out.push_back({kind, to_forward_slash(ec ? candidate : resolved)});
    }
    return out;
}

MonoTime compute_loop_deadline(std::uint64_t interval_ms, std::optional<std::int64_t> next_epoch) {
    // Far enough for any caller, near enough that the clock's nanosecond count cannot overflow.
    constexpr std::uint64_t MAX_WAIT_MS = 50ULL * 365 * 24 * 3600 * 1000;
    const auto now = std::chrono::steady_clock::now();
    const auto base = now + std::chrono::milliseconds(
                                static_cast<std::int64_t>(std::min(interval_ms, MAX_WAIT_MS)));
    if (!next_epoch) return base;
    const std::int64_t now_s = now_secs();
    std::int64_t until_due = 0;
    if (*next_epoch > now_s) until_due = *next_epoch - now_s;  // no overflow: now_s >= 0
    const std::int64_t cap_s = static_cast<std::int64_t>(MAX_WAIT_MS / 1000);
    const auto due = now + std::chrono::seconds(std::min(until_due, cap_s));
    return std::min(base, due);
}

std::vector<std::string> argv_rewrite(std::string_view id, bool live, bool psyche) {
    std::vector<std::string> out{"poll", std::string(id), "listen"};
    if (psyche) {
        out.push_back("--psyche");
    } else if (live) {
        out.push_back("--live");
    }
    return out;
}

bool is_handoff_child() {
    return env_present(HANDOFF_CHILD_ENV);
}

std::string strip_frame_newline(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string event_line_for(std::string_view from, std::string_view body) {
    if (body_is_typed_event_envelope(body)) return std::string(body);
    return compose_msg_event(from, body);
}

bool is_session_id_shape(const std::string& s) {
    if (s.size() == 36) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
        }
        return true;
    }
    const std::size_t dash = s.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == s.size() || s.size() > 48) {
        return false;
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i != dash && (s[i] < '0' || s[i] > '9')) return false;
    }
    return true;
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
