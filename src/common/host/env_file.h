#pragma once
// The session's env file (named by CLAUDE_ENV_FILE), which Claude Code sources with bash before
// each of the session's commands. Every value goes in bash double quotes with `\`, `"`, `$` and
// the backtick escaped, so a path can never run anything; a value holding a line end is never
// written. The reader undoes the same escapes, so an ordinary path reads back byte for byte.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

// The value escaped for bash double quotes; nothing when it holds a line feed or carriage return.
std::optional<std::string> escape_env_value(std::string_view value);

// `export NAME="escaped value"` and a line feed; nothing when the value cannot be written.
std::optional<std::string> export_line(std::string_view name, std::string_view value);

// The env file's path: CLAUDE_ENV_FILE when set and not empty.
std::optional<std::filesystem::path> env_file_path();

// Appends to the env file, creating it, on a line of its own (a line feed goes first when the
// file's last line has none); false when there is no env file or the write failed. Only a
// regular file is written, never waiting on what is there; a failed write is told on standard
// error.
bool append_to_env_file(std::string_view text);

// Lines split at line feeds, a carriage return before a line feed dropped; a final line without
// a line feed counts, and a final line feed makes no empty line after it.
std::vector<std::string> split_env_lines(std::string_view text);

// The value of the last `export ZARN="` line that has its closing quote, escapes undone.
std::optional<std::string> parse_zarn_from_env_file(std::string_view text);

}  // namespace zarn
