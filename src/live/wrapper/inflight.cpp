/*
 * Screens a kept message as the wrapper reads it, writes the give-up notice and picks who hears
 * it. The notice text and the check for an incoming notice share `NOTICE_MIDDLE`, so changing that
 * phrase changes both at once.
 */
#include "live/wrapper/inflight.h"

#include "common/home/id_validate.h"
#include "common/home/zarnery.h"
#include "common/messaging/event.h"
#include "live/wrapper/control_arms.h"
#include "util/utf8.h"

namespace zarn {

namespace {

constexpr std::string_view NOTICE_MIDDLE = " could not answer a message after ";

}  // namespace

Result<InflightMessage> read_inflight(const std::filesystem::path& file) {
    auto kept = read_inflight_record(file);
    if (!kept) return kept;
    // The pulse and signoff checks run only on a record that parsed; a read error is passed on
    // unchanged.
    if (is_pulse_message(kept->message)) {
        return make_error(ErrorKind::Corrupt, "a pulse, which is never kept");
    }
    if (is_init_signoff_envelope(kept->message)) {
        return make_error(ErrorKind::Corrupt, "a stale signoff");
    }
    return kept;
}

std::string inflight_notice(std::string_view self_id, std::string_view message) {
    const auto chars = utf8::code_points(utf8::trim_white_space(message));
    std::string quoted;
    // Counts code points, not bytes, so a multibyte character is never split; a trimmed message of
    // 150 characters is quoted whole.
    for (std::size_t i = 0; i < chars.size() && i < INFLIGHT_NOTICE_CHARS; ++i) {
        utf8::append(quoted, chars[i]);
    }
    return "Psyche of " + std::string(self_id) + std::string(NOTICE_MIDDLE) +
           std::to_string(MAX_INFLIGHT_TRIES) + " tries: " + quoted;
}

std::vector<std::string> inflight_notice_targets(std::string_view self_id,
                                                 std::string_view message) {
    const std::string psyche_id = std::string(self_id) + std::string(PSYCHE_SUFFIX);
    std::vector<std::string> targets;
    // A missing or invalid sender, or Psyche's own id, adds no sender target.
    const auto sender = parse_event_from_attr(message);
    if (sender && *sender != psyche_id && is_valid_perch_id(*sender)) {
        bool notice_of_sender = false;
        if (is_psyche_id(*sender)) {
            // A sender "abc" plus `PSYCHE_SUFFIX` gives "abc", and the message is searched for
            // "Psyche of abc could not answer a message after ".
            const std::string their_self = sender->substr(0, sender->size() - PSYCHE_SUFFIX.size());
            notice_of_sender = message.find("Psyche of " + their_self +
                                            std::string(NOTICE_MIDDLE)) != std::string_view::npos;
        }
        if (!notice_of_sender) targets.push_back(*sender);
    }
    // Self is added unless the sender already is Self, so Self is never listed twice; with no
    // sender, Self alone is told.
    if (targets.empty() || targets[0] != self_id) targets.emplace_back(self_id);
    return targets;
}

}  // namespace zarn
