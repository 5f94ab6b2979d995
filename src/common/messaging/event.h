#pragma once
// The EVENT envelope: every line a listener hands to its session is one `<EVENT ...>body</EVENT>`
// element. Values and bodies are escaped so that no value can end its attribute early and no
// body can close its element or open a new one; the psyche wrapper's detectors rely on that.

#include <optional>
#include <string>
#include <string_view>

namespace zarn {

// `&` first, then `<`, `>` and `"`: entities made later are never escaped a second time.
std::string event_attr_escape(std::string_view text);

// The attribute escapes, then every line feed becomes "<br>" (last, so its `<` stays). A carriage
// return is left alone.
std::string event_body_escape(std::string_view text);

// The sender named by the first `from="..."` at or after the first "<EVENT ", unescaped; nothing
// for an empty value or any malformed input.
std::optional<std::string> parse_event_from_attr(std::string_view msg);

// <EVENT type="file_drop" kind="..." path="..." from="..."></EVENT>
std::string compose_file_drop_event(std::string_view kind, std::string_view path,
                                    std::string_view from);

// <EVENT type="msg" from="...">body</EVENT>, the line for a plain message.
std::string compose_msg_event(std::string_view from, std::string_view body);

// True when the body already is a typed envelope: begins "<EVENT " and ends "</EVENT>".
bool body_is_typed_event_envelope(std::string_view body);

// A frame's text without the frame's closing line feed: the same text a spool row drains as.
std::string strip_frame_newline(std::string text);

// The EVENT line (without its line feed) for a delivered message: a body that already is a
// typed envelope unchanged, anything else as a `msg` envelope.
std::string event_line_for(std::string_view from, std::string_view body);

}  // namespace zarn
