#pragma once
// The wrapper's side of the message it holds (the record itself is in inflight_record.h): the
// inner poll holds it on file before it lets go of it in the store or on the connection, the
// wrapper writes it again before every client call that offers it, and removes it only once the
// answer's markers were acted on. A turn without an answer leaves it for the next turn, and a
// wrapper that dies, is stopped or hands over leaves it for the next wrapper. Psyche may so see
// a message twice, never not at all.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/live/inflight_record.h"
#include "util/result.h"

namespace zarn {

// How much of the message the give-up notice quotes, in characters.
inline constexpr std::size_t INFLIGHT_NOTICE_CHARS = 200;

// The record as the wrapper takes it up: besides what read_inflight_record refuses, a pulse (it
// comes again by itself) and a signoff envelope (left by a wrapper that ended before acting on
// it; like a signoff still stored at start, it belongs to a session that is over) are Corrupt.
Result<InflightMessage> read_inflight(const std::filesystem::path& file);

// "Psyche of <self_id> could not answer a message after 3 tries: " and the first
// INFLIGHT_NOTICE_CHARS characters of the message, trimmed of its surrounding white space.
std::string inflight_notice(std::string_view self_id, std::string_view message);

// Who hears that a message was given up: its sender when that names a perch other than Psyche's
// own, then Self when that is another id. A sender's message that is itself such a notice from
// another Psyche is told to Self alone, so two failing Psyches cannot notify each other forever.
std::vector<std::string> inflight_notice_targets(std::string_view self_id,
                                                 std::string_view message);

// True when any line of the message, trimmed, begins with "PULSE_TRIGGER".
bool is_pulse_message(std::string_view message);

}  // namespace zarn
