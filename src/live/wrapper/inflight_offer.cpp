// The wrapper's side of a kept message: taking it up at the top of a turn, offering it to the
// client, and giving it up with a notice. The record and its rules live in inflight.cpp.

#include <algorithm>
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
    remove_stale_inflight_temporaries(perch_dir(psyche_id));
    const fs::path file = inflight_path();
    auto kept = read_inflight(file);
    if (kept) {
        // The record lags behind the offers this wrapper made when it could not be written
        // again; counted from the record alone, the message would be offered forever.
        if (offered_past_record_ && offered_past_record_->message == kept->message) {
            kept->tries = std::max(kept->tries, offered_past_record_->tries);
        }
        return std::move(*kept);
    }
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
    // Taken into `kept` already, when it was this message's.
    offered_past_record_.reset();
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
    bool on_file = written.ok();
    if (written && !written->unfinished.empty()) {
        log(log_text("[INFLIGHT] message kept, but {}", written->unfinished));
    } else if (!written) {
        // The record the inner poll (or an earlier turn) wrote may be the only copy: it stays,
        // with its older count, and the count of this offer is remembered here instead.
        const auto there = read_inflight_record(inflight_path());
        on_file = there && there->message == kept.message;
        if (on_file) {
            offered_past_record_ = kept;
            log(log_text("[INFLIGHT] record not written again ({}); the one there keeps it",
                         written.error().message));
        } else {
            log(log_text("[INFLIGHT] message not kept: {}; it is lost if Psyche does not answer",
                         written.error().message));
        }
    }
    const auto response = resume_session_checked(kept.message);
    if (response) {
        handle_markers(kept.message, *response);
        if (on_file) {
            std::error_code ec;
            fs::remove(inflight_path(), ec);
            if (ec) log(log_text("[INFLIGHT] answered message not removed: {}", ec.message()));
        }
    } else if (kept.tries >= MAX_INFLIGHT_TRIES) {
        give_up(kept);
    } else if (on_file) {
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
