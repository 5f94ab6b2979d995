#pragma once
// The EVENT envelope: every line a listener hands to its session is one `<EVENT ...>body</EVENT>`
// element on exactly one line. Values and bodies are escaped so that no value can end its
// attribute early, no body can close its element or open a new one, and nothing can start a
// second line; the psyche wrapper's detectors and every line reader rely on that.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn {

// `&` first, then `<`, `>` and `"`: entities made later are never escaped a second time. A
// carriage return and a line feed become "&#13;" and "&#10;", so a value stays on its line.
std::string event_attr_escape(std::string_view text);

// The same four markup escapes, then every line break (CR LF, a lone CR, a lone LF) becomes one
// "<br>" (last, so its `<` stays).
std::string event_body_escape(std::string_view text);

// The sender named by the `from` attribute of the opening tag of the first "<EVENT ", unescaped
// (the attribute escape undone); nothing for an empty value, a tag without `from`, or any
// malformed input. A from="..." in the body never counts.
std::optional<std::string> parse_event_from_attr(std::string_view msg);

// <EVENT type="file_drop" kind="..." path="..." from="..."></EVENT>
std::string compose_file_drop_event(std::string_view kind, std::string_view path,
                                    std::string_view from);

// <EVENT type="msg" from="...">body</EVENT>, the line for a plain message.
std::string compose_msg_event(std::string_view from, std::string_view body);

// True when the body already is a typed envelope: begins "<EVENT " and ends "</EVENT>".
bool body_is_typed_event_envelope(std::string_view body);

// A text that is one whole envelope, read: the attributes of its opening tag in their order
// (names as written, values with the attribute escape undone) and its body as written.
struct EventEnvelope {
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string_view body;
    // The first attribute of exactly this name (letter case counts, as for `from` above).
    std::optional<std::string> attribute(std::string_view name) const;
};
// Nothing unless the text begins "<EVENT ", its opening tag is a list of name="value" pairs
// closed by '>', and the text ends "</EVENT>".
std::optional<EventEnvelope> read_event_envelope(std::string_view text);

// Whether a typed envelope a sender wrote may be handed on as it is: only when its opening tag
// reads cleanly and names no sender, or names exactly `sender` (every `from` it has). Anyone can
// send a frame or store a row, so an envelope speaking for someone else would let any sender
// pass for Self (and start its paid jobs) or for any other agent.
bool envelope_speaks_for(std::string_view body, std::string_view sender);

// The EVENT line (without its line feed) for a delivered message, the one builder every printer
// uses: a body that already is a typed envelope speaking for its sender (see above) as it is but
// with each line break turned into "<br>", anything else as a `msg` envelope from `from`, its
// body escaped. Never holds a CR or an LF.
std::string event_line_for(std::string_view from, std::string_view body);

}  // namespace zarn
