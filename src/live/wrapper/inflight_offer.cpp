// The wrapper's side of a kept message: taking it up at the top of a turn, offering it to the
// client, and giving it up with a notice. The record and its rules live in inflight.cpp.

#include <system_error>

#include "common/home/zarnery.h"
#include "live/wrapper/inflight.h"
#include "live/wrapper/log_format.h"
#include "live/wrapper/state.h"
#include "platform/fs.h"

namespace zarn {

namespace fs = std::filesystem;

fs::path WrapperState::inflight_path() const {
    return perch_dir(psyche_id) / INFLIGHT_FILE;
}

std::optional<InflightMessage> WrapperState::take_kept_message() {
    const fs::path file = inflight_path();
    auto kept = read_inflight(file);
    if (kept) return std::move(*kept);
    if (kept.kind() == ErrorKind::NotFound) return std::nullopt;
    // Never offered and never retried: a file this wrapper cannot read would otherwise stand in
    // front of every new message.
    const fs::path aside = perch_dir(psyche_id) / INFLIGHT_ASIDE_FILE;
    std::error_code ec;
    if (platform::replace_file(file, aside)) {
        log(log_text("[INFLIGHT] kept message unreadable ({}), moved aside to {}",
                     kept.error().message, platform::path_to_utf8(aside)));
    } else if (fs::remove(file, ec)) {
        log(log_text("[INFLIGHT] kept message unreadable ({}), removed", kept.error().message));
    } else {
        log(log_text("[INFLIGHT] kept message unreadable ({}), and it cannot be moved: {}",
                     kept.error().message, ec ? ec.message() : std::string("no such file")));
    }
    return std::nullopt;
}

WrapperState::Turn WrapperState::offer_kept(InflightMessage kept) {
    if (kept.tries >= MAX_INFLIGHT_TRIES) {
        // The last try's wrapper ended before it could see the answer.
        give_up(kept);
        return ready() ? Turn::Next : Turn::Leave;
    }
    ++kept.tries;
    if (kept.tries > 1) {
        log(log_text("[INFLIGHT] offering the kept message again (try {}/{}, {} bytes)", kept.tries,
                     MAX_INFLIGHT_TRIES, kept.message.size()));
    }
    const auto written = write_inflight(inflight_path(), kept);
    if (!written) {
        // An older record left in place would bring the message back with a count that never
        // grows, and every turn after would offer it instead of polling.
        std::error_code ec;
        fs::remove(inflight_path(), ec);
        log(log_text("[INFLIGHT] message not kept: {}; it is lost if Psyche does not answer",
                     written.error().message));
    }
    const auto response = resume_session_checked(kept.message);
    if (response) {
        handle_markers(kept.message, *response);
        std::error_code ec;
        fs::remove(inflight_path(), ec);
        if (ec) log(log_text("[INFLIGHT] answered message not removed: {}", ec.message()));
    } else if (kept.tries >= MAX_INFLIGHT_TRIES) {
        give_up(kept);
    } else if (written) {
        log(log_text("[INFLIGHT] no answer (try {}/{}), message kept for the next turn", kept.tries,
                     MAX_INFLIGHT_TRIES));
    } else {
        log(log_text("[INFLIGHT] no answer (try {}/{}), and the message could not be kept",
                     kept.tries, MAX_INFLIGHT_TRIES));
    }
    return ready() ? Turn::Next : Turn::Leave;
}

void WrapperState::give_up(const InflightMessage& kept) {
    const std::string notice = inflight_notice(self_id, kept.message);
    for (const auto& target : inflight_notice_targets(self_id, kept.message)) {
        log(log_text("[INFLIGHT] giving up after {} tries, telling {}", kept.tries, target));
        try {
            ports_.messaging->deliver(target, psyche_id, notice);
        } catch (const std::exception&) {
            // A failed notice costs that notice only.
        }
    }
    // Removed only after the notices went out: a wrapper ended in between sends them again.
    std::error_code ec;
    fs::remove(inflight_path(), ec);
    if (ec) log(log_text("[INFLIGHT] given-up message not removed: {}", ec.message()));
}

}  // namespace zarn
