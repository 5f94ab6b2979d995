#include "common/host/env_file.h"

#include <fstream>

#include "platform/env.h"
#include "platform/fs.h"

namespace zarn {

std::optional<std::string> escape_env_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\n' || c == '\r') return std::nullopt;
        if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out;
}

std::optional<std::string> export_line(std::string_view name, std::string_view value) {
    auto escaped = escape_env_value(value);
    if (!escaped) return std::nullopt;
    return "export " + std::string(name) + "=\"" + *escaped + "\"\n";
}

std::optional<std::filesystem::path> env_file_path() {
    auto v = platform::env_get_nonempty("CLAUDE_ENV_FILE");
    if (!v) return std::nullopt;
    return platform::u8path(*v);
}

bool append_to_env_file(std::string_view text) {
    auto path = env_file_path();
    if (!path) return false;
    // Binary, so the lines end in a bare line feed on every system.
    std::ofstream out(*path, std::ios::binary | std::ios::app);
    if (!out) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    return static_cast<bool>(out);
}

std::vector<std::string> split_env_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        start = nl + 1;
    }
    return lines;
}

std::optional<std::string> parse_zarn_from_env_file(std::string_view text) {
    static constexpr std::string_view PREFIX = "export ZARN=\"";
    std::optional<std::string> result;
    for (const auto& line : split_env_lines(text)) {
        if (line.rfind(PREFIX, 0) != 0) continue;
        std::string value;
        bool closed = false;
        for (std::size_t i = PREFIX.size(); i < line.size(); ++i) {
            const char c = line[i];
            if (c == '"') {
                closed = true;
                break;
            }
            // Inside bash double quotes a backslash escapes only these; before anything else it
            // stands for itself.
            if (c == '\\' && i + 1 < line.size()) {
                const char n = line[i + 1];
                if (n == '\\' || n == '"' || n == '$' || n == '`') {
                    value += n;
                    ++i;
                    continue;
                }
            }
            value += c;
        }
        if (closed) result = std::move(value);
    }
    return result;
}

std::optional<std::string> rewrite_exe_lines(std::string_view text, std::string_view exe) {
    auto zarn_line = export_line("ZARN", exe);
    auto live_line = export_line("LIVE", std::string(exe) + " live");
    if (!zarn_line || !live_line) return std::nullopt;
    zarn_line->pop_back();
    live_line->pop_back();
    std::string out;
    for (const auto& line : split_env_lines(text)) {
        if (line.rfind("export ZARN=", 0) == 0) {
            out += *zarn_line;
        } else if (line.rfind("export LIVE=", 0) == 0) {
            out += *live_line;
        } else {
            out += line;
        }
        out += '\n';
    }
    if (out.empty()) out.push_back('\n');
    return out;
}

}  // namespace zarn
