#pragma once
// The message a wrapper has taken from Psyche's perch and not yet seen answered. The inner poll
// settles a message in the store as soon as it prints it, so from then on the wrapper is the
// only keeper: the message is written here before every client call that offers it and removed
// only once the answer's markers were acted on. A turn without an answer leaves it for the next
// turn, and a wrapper that dies, is stopped or hands over leaves it for the next wrapper. Psyche
// may so see a message twice, never not at all.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zarn {

// Among the perch's markers, not in `inbox`, which a soft stop empties.
inline constexpr std::string_view INFLIGHT_FILE = ".psyche-inflight.json";
// Where a file that cannot be read as ours goes (replacing an earlier one): kept for a look,
// never offered.
inline constexpr std::string_view INFLIGHT_ASIDE_FILE = ".psyche-inflight.malformed.json";
inline constexpr std::uint32_t MAX_INFLIGHT_TRIES = 3;
// The largest file written or read. A message too large for it is offered without being kept.
inline constexpr std::size_t MAX_INFLIGHT_FILE_BYTES = 64u * 1024u * 1024u;
// How much of the message the give-up notice quotes, in characters.
inline constexpr std::size_t INFLIGHT_NOTICE_CHARS = 200;

struct InflightMessage {
    // The message as the inner poll printed it.
    std::string message;
    // The turns that have offered it, the one about to call the client included.
    std::uint32_t tries = 0;

    std::string to_json() const;
    // Both keys exactly once (unknown ones skipped), `tries` from 1 to MAX_INFLIGHT_TRIES, and a
    // message that is not blank and would have been kept; Corrupt otherwise.
    static Result<InflightMessage> from_json(std::string_view text);
};

// Whether a message is kept while Psyche is asked: a pulse comes again by itself, and a control
// message acted on again would end a new wrapper or start another commune.
bool is_keepable_message(std::string_view message);

// Temporary file beside it and a rename; the file is the user's alone. Invalid when the record
// would pass MAX_INFLIGHT_FILE_BYTES.
Status write_inflight(const std::filesystem::path& file, const InflightMessage& kept);

// NotFound without a file; Corrupt for one past the size bound, not UTF-8, or not the record;
// Io when it cannot be read (a FIFO or a folder in its place among them).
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
