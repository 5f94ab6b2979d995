#pragma once
// The EVENT envelope: every line a listener hands to its session is one `<EVENT ...>body</EVENT>`
// element on exactly one line. Values and bodies are escaped so that no value can end its
// attribute early, no body can close its element or open a new one, and nothing can start a
// second line; the psyche wrapper's detectors and every line reader rely on that.

#include <optional>
#include <string>
#include <string_view>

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

// The EVENT line (without its line feed) for a delivered message, the one builder every printer
// uses: a body that already is a typed envelope as it is but with each line break turned into
// "<br>", anything else as a `msg` envelope. Never holds a CR or an LF.
std::string event_line_for(std::string_view from, std::string_view body);

}  // namespace zarn
