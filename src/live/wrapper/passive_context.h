#pragma once
// What Psyche is shown besides the message itself, and when the wrapper next wakes it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarn {

// A message as a one-line quoted literal: backslash, double quote, tab, CR, LF and NUL as two
// characters, other control and invisible characters as \u{hex}; everything else as it is. A
// pulse message can then never break its line or pass for a closing tag of the block.
std::string quote_literal(std::string_view text);

// The block listing Self's pulses still due after `now`, from the pulse file's text, in the
// file's order; "" when none is (a missing, unreadable or malformed file, or only past pulses).
// `file_path_text` is shown on the "File path: " line.
std::string render_passive_context(std::string_view pulse_file_text,
                                   std::string_view file_path_text, std::int64_t now);

// The block for `self_id`'s pulse file, read (never locked or written) at this moment. Never
// fails: whatever goes wrong gives "", and the resume goes ahead without a block.
std::string compose_passive_context(std::string_view self_id);

// The interval of the next inner poll: the one-shot override when there is one, not zero and
// shorter than `period`, else `period`. The override is emptied either way, so it applies to
// exactly one poll.
std::uint64_t select_pulse_period(std::optional<std::uint64_t>& next_pulse_override,
                                  std::uint64_t period);

}  // namespace zarn
