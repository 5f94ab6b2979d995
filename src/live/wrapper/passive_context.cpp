#include "live/wrapper/passive_context.h"

#include <algorithm>
#include <cstdio>

#include "common/home/id_validate.h"
#include "common/messaging/pulses.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "util/fatal.h"
#include "util/utf8.h"

namespace zarn {

namespace {

// Characters that print nothing visible or reorder what follows (C0 and C1 controls, DEL, soft
// hyphen, zero-width and direction marks, line and paragraph separators, the byte-order mark):
// shown by number so Psyche sees exactly what the pulse holds.
bool is_invisible(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    if (cp == 0xAD || cp == 0xFEFF) return true;
    if (cp >= 0x200B && cp <= 0x200F) return true;
    if (cp >= 0x2028 && cp <= 0x202E) return true;
    if (cp >= 0x2060 && cp <= 0x206F) return true;
    if (cp >= 0xFFF9 && cp <= 0xFFFB) return true;
    return false;
}

std::string hex_escape(char32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
    return buf;
}

}  // namespace

std::string quote_literal(std::string_view text) {
    std::string out = "\"";
    for (char32_t cp : utf8::code_points(text)) {
        switch (cp) {
            case U'\\':
                out += "\\\\";
                break;
            case U'"':
                out += "\\\"";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\0':
                out += "\\0";
                break;
            default:
                if (is_invisible(cp)) {
                    out += hex_escape(cp);
                } else {
                    utf8::append(out, cp);
                }
        }
    }
    out += '"';
    return out;
}

std::string render_passive_context(std::string_view pulse_file_text,
                                   std::string_view file_path_text, std::int64_t now) {
    std::string lines;
    for (const AlarmEntry& entry : parse_pulse_entries(pulse_file_text)) {
        if (entry.epoch <= now) continue;
        lines +=
            "  epoch " + std::to_string(entry.epoch) + ": " + quote_literal(entry.message) + "\n";
    }
    // Only past pulses: no block at all rather than an empty one.
    if (lines.empty()) return "";
    std::string block = "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n";
    block += lines;
    block += "File path: ";
    block += file_path_text;
    block += "\n[/PASSIVE_CONTEXT]\n";
    return block;
}

std::string compose_passive_context(std::string_view self_id) {
    if (!is_valid_agent_id(self_id)) return "";
    std::filesystem::path path;
    try {
        path = pulse_file(self_id);
    } catch (const Fatal&) {
        // No pulse folder can be made: there is nothing to show, and a resume must not stop.
        return "";
    }
    auto text = platform::read_file(path);
    if (!text) return "";
    const std::int64_t now = std::max<std::int64_t>(now_unix(), 0);
    path.make_preferred();
    return render_passive_context(*text, platform::path_to_utf8(path), now);
}

std::uint64_t select_pulse_period(std::optional<std::uint64_t>& next_pulse_override,
                                  std::uint64_t period) {
    const std::optional<std::uint64_t> taken = next_pulse_override;
    next_pulse_override.reset();
    // The override is meant to wake the wrapper sooner; one longer than the period would make
    // Psyche miss its own pulses for that long, and a zero would wake Psyche at once for nothing.
    if (taken && *taken > 0 && *taken < period) return *taken;
    return period;
}

}  // namespace zarn
