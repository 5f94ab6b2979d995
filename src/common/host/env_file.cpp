#include "common/host/env_file.h"

#include <cstdio>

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

namespace {

// True when the file has bytes and the last is not a line feed; false for a missing, unreadable
// or empty file. Read without waiting, and only a regular file: a FIFO there has no last byte.
bool ends_mid_line(const std::filesystem::path& path) {
    const auto text = platform::read_file(path);
    return text && !text->empty() && text->back() != '\n';
}

}  // namespace

bool append_to_env_file(std::string_view text) {
    auto path = env_file_path();
    if (!path) return false;
    // Other plugins append to the same file; one may have left its last line without a line
    // feed, and our line must not become the end of theirs.
    std::string whole = ends_mid_line(*path) ? "\n" : "";
    whole.append(text);
    // One write the system puts at the end of the file, so lines another process appends at
    // the same moment land before or after it, never over it; the lines end in a bare line feed
    // on every system.
    // The file is Claude Code's, named for the session: a link there is the user's own doing and
    // is followed.
    auto appended = platform::append_to_file(*path, whole, platform::LinkAtPath::Follow);
    if (!appended) {
        // The session goes on without them, but its shells will lack these variables: say so.
        std::fprintf(stderr, "[zarn] env file: lines not written: %s\n",
                     appended.error().message.c_str());
        std::fflush(stderr);
    }
    return appended.ok();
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

}  // namespace zarn
