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

// `&` first, so that the entities made after it are never escaped a second time.
std::string escape_markup(std::string_view text) {
    std::string s(text);
    replace_all(s, "&", "&amp;");
    replace_all(s, "<", "&lt;");
    replace_all(s, ">", "&gt;");
    replace_all(s, "\"", "&quot;");
    return s;
}

// Readers that take our output line by line end a line at CR LF, at a lone CR and at a lone LF,
// so each of the three is one break and becomes one "<br>".
std::string line_breaks_to_br(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (c == '\r') {
            if (k + 1 < text.size() && text[k + 1] == '\n') ++k;
            out += "<br>";
        } else if (c == '\n') {
            out += "<br>";
        } else {
            out += c;
        }
    }
    return out;
}

bool is_attr_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

std::string attr_unescape(std::string_view raw) {
    std::string value(raw);
    // "&amp;" goes last so that an escaped "&lt;" (written "&amp;lt;") comes back as "&lt;".
    replace_all(value, "&#13;", "\r");
    replace_all(value, "&#10;", "\n");
    replace_all(value, "&lt;", "<");
    replace_all(value, "&gt;", ">");
    replace_all(value, "&quot;", "\"");
    replace_all(value, "&amp;", "&");
    return value;
}

}  // namespace

std::string event_attr_escape(std::string_view text) {
    std::string s = escape_markup(text);
    replace_all(s, "\r", "&#13;");
    replace_all(s, "\n", "&#10;");
    return s;
}

std::string event_body_escape(std::string_view text) {
    return line_breaks_to_br(escape_markup(text));
}

std::optional<std::string> parse_event_from_attr(std::string_view msg) {
    static constexpr std::string_view head = "<EVENT ";
    const std::size_t at = msg.find(head);
    if (at == std::string_view::npos) return std::nullopt;
    // Walk the attributes of the opening tag only: a body may say from="..." as plain text.
    std::size_t k = at + head.size();
    for (;;) {
        while (k < msg.size() && msg[k] == ' ') ++k;
        const std::size_t name_start = k;
        while (k < msg.size() && is_attr_name_char(msg[k])) ++k;
        if (k == name_start || msg.substr(k, 2) != "=\"") return std::nullopt;
        const std::string_view name = msg.substr(name_start, k - name_start);
        const std::size_t start = k + 2;
        const std::size_t end = msg.find('"', start);
        if (end == std::string_view::npos) return std::nullopt;
        if (name == "from") {
            if (end == start) return std::nullopt;
            return attr_unescape(msg.substr(start, end - start));
        }
        k = end + 1;
    }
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
    return starts_with(body, "<EVENT ") && body.ends_with("</EVENT>");
}

std::optional<std::string> EventEnvelope::attribute(std::string_view name) const {
    for (const auto& [key, value] : attributes) {
        if (key == name) return value;
    }
    return std::nullopt;
}

std::optional<EventEnvelope> read_event_envelope(std::string_view text) {
    static constexpr std::string_view head = "<EVENT ";
    static constexpr std::string_view tail = "</EVENT>";
    if (!body_is_typed_event_envelope(text) || text.size() < head.size() + tail.size()) {
        return std::nullopt;
    }
    EventEnvelope out;
    const std::size_t last = text.size() - tail.size();
    std::size_t k = head.size();
    for (;;) {
        while (k < last && text[k] == ' ') ++k;
        if (k >= last) return std::nullopt;
        if (text[k] == '>') break;
        const std::size_t name_start = k;
        while (k < last && is_attr_name_char(text[k])) ++k;
        if (k == name_start || text.substr(k, 2) != "=\"") return std::nullopt;
        const std::size_t start = k + 2;
        const std::size_t end = text.find('"', start);
        if (end == std::string_view::npos || end >= last) return std::nullopt;
        out.attributes.emplace_back(std::string(text.substr(name_start, k - name_start)),
                                    attr_unescape(text.substr(start, end - start)));
        k = end + 1;
        // Two attributes run together (a="x"b="y") are not a tag this tool writes.
        if (k < last && text[k] != ' ' && text[k] != '>') return std::nullopt;
    }
    out.body = text.substr(k + 1, last - (k + 1));
    return out;
}

bool envelope_speaks_for(std::string_view body, std::string_view sender) {
    const auto envelope = read_event_envelope(body);
    if (!envelope) return false;
    for (const auto& [name, value] : envelope->attributes) {
        if (name == "from" && value != sender) return false;
    }
    return true;
}

std::string event_line_for(std::string_view from, std::string_view body) {
    // A typed envelope keeps its markup, but a line break inside it would hand the reader a
    // second line that looks like an event of its own.
    if (envelope_speaks_for(body, from)) return line_breaks_to_br(body);
    return compose_msg_event(from, body);
}

}  // namespace zarn
