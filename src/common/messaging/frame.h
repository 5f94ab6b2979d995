#pragma once
// The text a loopback frame carries, and the same text as a spool row drains it: an optional
// reply-to header line naming the sender, then the body. On the wire the text ends with one line
// feed; a drained row has none. This file is the one place that knows the header's spelling.

#include <string>
#include <string_view>

namespace zarn {

// The header line "<header><from>" and a line feed when there is a sender, then the body and a
// line feed.
std::string compose_frame_text(std::string_view from, std::string_view body);

// The same text without the final line feed: what a spool row drains as.
std::string compose_row_text(std::string_view from, std::string_view body);

// A frame's text without the frame's closing line feed: the same text a spool row drains as.
std::string strip_frame_newline(std::string text);

// The sender and body of a frame's text (its final line feed already removed) or of a drained
// spool row.
struct FrameMessage {
    std::string from;
    std::string body;
};
FrameMessage split_message_text(std::string_view text);

}  // namespace zarn
