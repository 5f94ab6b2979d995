#include "common/messaging/event.h"

namespace zarn {
namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = s.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(s, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
}

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

std::string event_attr_escape(std::string_view text) {
    std::string s(text);
    replace_all(s, "&", "&amp;");
    replace_all(s, "<", "&lt;");
    replace_all(s, ">", "&gt;");
    replace_all(s, "\"", "&quot;");
    return s;
}

std::string event_body_escape(std::string_view text) {
    std::string s = event_attr_escape(text);
    replace_all(s, "\n", "<br>");
    return s;
}

std::optional<std::string> parse_event_from_attr(std::string_view msg) {
    const std::size_t head = msg.find("<EVENT ");
    if (head == std::string_view::npos) return std::nullopt;
    static constexpr std::string_view key = "from=\"";
    const std::size_t at = msg.find(key, head);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t start = at + key.size();
    const std::size_t end = msg.find('"', start);
    if (end == std::string_view::npos || end == start) return std::nullopt;
    std::string value(msg.substr(start, end - start));
    // "&amp;" goes last so that an escaped "&lt;" (written "&amp;lt;") comes back as "&lt;".
    replace_all(value, "&lt;", "<");
    replace_all(value, "&gt;", ">");
    replace_all(value, "&quot;", "\"");
    replace_all(value, "&amp;", "&");
    return value;
}

std::string compose_file_drop_event(std::string_view kind, std::string_view path,
                                    std::string_view from) {
    return "<EVENT type=\"file_drop\" kind=\"" + event_attr_escape(kind) + "\" path=\"" +
           event_attr_escape(path) + "\" from=\"" + event_attr_escape(from) + "\"></EVENT>";
}

std::string compose_msg_event(std::string_view from, std::string_view body) {
    return "<EVENT type=\"msg\" from=\"" + event_attr_escape(from) + "\">" +
           event_body_escape(body) + "</EVENT>";
}

bool body_is_typed_event_envelope(std::string_view body) {
    return starts_with(body, "<EVENT ") && ends_with(body, "</EVENT>");
}

std::string strip_frame_newline(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string event_line_for(std::string_view from, std::string_view body) {
    if (body_is_typed_event_envelope(body)) return std::string(body);
    return compose_msg_event(from, body);
}

}  // namespace zarn
