#pragma once
// The Windows command-line and environment-block rules as plain functions, so they are tested
// on every system, and the environment pair lists every child is started with.
//
// Environment pair lists: an empty list lets the child inherit the caller's environment; a
// non-empty list is the child's whole environment. To add one variable, copy the environment,
// drop every entry whose name matches by env_key_eq and append the variable (env_with).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace zarn {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Whether two environment-variable names name the same variable. Windows ignores letter case;
// the tool applies the same rule everywhere so a copied environment never holds two spellings.
bool env_key_eq(std::string_view a, std::string_view b);

// `env` without any entry named like `name`, then `name`=`value` appended.
EnvPairs env_with(EnvPairs env, const std::string& name, const std::string& value);

// An argument list or pair list that cannot reach a child intact: a NUL byte anywhere, an empty
// name, or '=' inside a name (a leading '=' is allowed, as Windows' per-drive entries have it).
Status check_spawn_input(const std::vector<std::string>& args, const EnvPairs& envs);

// One argument quoted for a Windows command line: always between double quotes; a double quote
// becomes \" and a run of backslashes before a double quote or the closing quote is doubled, so
// CommandLineToArgvW and the C runtime read back exactly `arg`.
std::string windows_quote_arg(std::string_view arg);

// The whole command line: the quoted program path, then each quoted argument after a blank.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

// Whether an argument may stand on a cmd.exe command line: it holds none of '"', '%', '!', '^',
// '&', '|', '<', '>' or a line end, which cmd would read as its own syntax.
bool cmd_safe_arg(std::string_view arg);

// The text that follows cmd.exe's own name to run the batch script `script` with `args`:
// `/d /s /c "<script> <args>"`. The script's path is quoted for the blanks it may hold; an
// argument is quoted (as windows_quote_arg does) when it is empty or holds a blank, a tab or
// one of ",;=()", so that a list such as "Read Grep Glob" reaches the script as one argument.
// Nothing when the script's path or an argument is not cmd-safe.
std::optional<std::string> cmd_script_line(std::string_view script,
                                           const std::vector<std::string>& args);

// A Windows environment block: "name=value" entries in UTF-16, each ending in NUL, sorted by
// name without regard to case (as Windows keeps its own), one entry per name (the last given
// wins), and one more NUL at the end.
std::u16string windows_environment_block(const EnvPairs& envs);

}  // namespace zarn
