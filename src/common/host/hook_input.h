#pragma once
// What every hook command shares: its input read once from standard input, the records of the
// few keys a step reads, the executable path as sessions see it, and the one JSON line a hook
// prints to hand context back to Claude Code.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

// The most a hook reads of its input. Its reader keeps no call stack per level, so only the size
// is bounded.
inline constexpr std::size_t HOOK_INPUT_LIMIT = 64u << 20;

// Standard input read once to its end. A terminal counts as empty and is never waited on; a read
// error keeps what was read before it. An input past HOOK_INPUT_LIMIT is read no further and
// counts as empty.
std::string read_stdin_once();

// The hook input: standard input, with text that is not valid UTF-8 counted as empty (it is
// never decoded lossily, since a damaged id must not look like a usable one).
std::string read_hook_input();

// The named top-level keys of a hook input, each absent (missing or null) or a string. Nothing
// when the input is unusable for a record reading `keys`: empty, not one JSON object with only
// white space after it, or one of `keys` holding a non-string or occurring twice. Keys no record
// reads are only checked for syntax, without building their values and without a depth limit,
// so a huge or deeply nested tool input costs little and never spoils the record.
using HookFields = std::map<std::string, std::optional<std::string>, std::less<>>;
std::optional<HookFields> read_hook_fields(std::string_view text,
                                           const std::vector<std::string_view>& keys);

// The keys the session-start steps read.
struct SessionInput {
    std::optional<std::string> session_id;
};
std::optional<SessionInput> parse_session_input(std::string_view text);

// A non-empty `session_id` of a usable input, else nothing.
std::optional<std::string> input_session_id(std::string_view text);

// The path as it goes into env files and settings: lossy UTF-8, on Windows with every backslash
// turned into a slash, and nothing else changed (a "//?/" prefix stays).
std::string executable_path_text(const std::filesystem::path& exe);
// The running executable's path in that form; nothing when the system cannot tell it.
std::optional<std::string> current_executable_text();

// One compact line: {"hookSpecificOutput":{"hookEventName":...,"additionalContext":...}} and a
// line feed. Never throws: invalid bytes in the context are replaced.
std::string hook_specific_output_line(std::string_view event, std::string_view context);

}  // namespace zarn
