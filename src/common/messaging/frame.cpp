/*
 * Builds the text a frame or spool row carries (an optional header line naming the sender, then
 * the body) and splits it back; split_message_text expects the wire's final line feed already
 * removed by strip_frame_newline.
 */
#include "common/messaging/frame.h"

namespace zarn {
namespace {

constexpr std::string_view REPLY_TO_HEADER = "__REPLY_TO__:";

}  // namespace

std::string compose_row_text(std::string_view from, std::string_view body) {
    std::string text;
    text.reserve(REPLY_TO_HEADER.size() + from.size() + body.size() + 2);
    if (!from.empty()) {
        text += REPLY_TO_HEADER;
        text += from;
        text += '\n';
    }
    text += body;
    return text;
}

std::string compose_frame_text(std::string_view from, std::string_view body) {
    std::string text = compose_row_text(from, body);
    text += '\n';
    return text;
}

std::string strip_frame_newline(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

FrameMessage split_message_text(std::string_view text) {
    // No header means no sender: compose_row_text("", "hi") gives "hi", which reads back as sender
    // "" and body "hi".
    if (text.substr(0, REPLY_TO_HEADER.size()) != REPLY_TO_HEADER) return {"", std::string(text)};
    text.remove_prefix(REPLY_TO_HEADER.size());
    const std::size_t lf = text.find('\n');
    // A header with no line feed is all sender, with an empty body.
    if (lf == std::string_view::npos) return {std::string(text), ""};
    return {std::string(text.substr(0, lf)), std::string(text.substr(lf + 1))};
}

}  // namespace zarn
