#pragma once
// Child processes as the rest of the tool starts them, and the Windows command-line and
// environment-block rules as plain functions (so they are tested on every system).
//
// Environment pair lists: an empty list lets the child inherit the caller's environment; a
// non-empty list is the child's whole environment. To add one variable, copy the environment,
// drop every entry whose name matches by env_key_eq and append the variable (env_with).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace zarn {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// What a captured child left behind. Named out/err because stdout and stderr are macros.
struct CapturedOutput {
    std::string out;  // undecoded bytes, in order
    std::string err;
    // The child's exit status as a signed number; -1 when it cannot be read, when it is 259
    // (STILL_ACTIVE on Windows), when the child was ended by a signal, or when draining its
    // output failed (the failure is then appended to `err`).
    std::int32_t exit_code = -1;
};

// Runs `exe` with `args` (the program name is not among them) to completion: no console window,
// outside the caller's job or session, inheriting no handle but its own output pipes.
Result<CapturedOutput> spawn_capture_no_inherit(const std::filesystem::path& exe,
                                                const std::vector<std::string>& args,
                                                const EnvPairs& envs);

// Starts `exe` so that it outlives the caller: no window, no inherited handles, null standard
// streams, its own session. Returns the child's process id without waiting.
Result<std::uint32_t> spawn_detached_no_inherit(const std::filesystem::path& exe,
                                                const std::vector<std::string>& args,
                                                const EnvPairs& envs);

// Runs an ordinary helper program (git, claude) in the caller's session with both outputs
// captured; `input`, when given, is fed to its standard input while the outputs drain.
Result<CapturedOutput> spawn_piped_capture(const std::filesystem::path& exe,
                                           const std::vector<std::string>& args,
                                           const EnvPairs& envs,
                                           const std::optional<std::string>& input = std::nullopt,
                                           const std::optional<std::filesystem::path>& cwd =
                                               std::nullopt);

// Runs `exe` sharing the caller's session and three standard streams and waits for it. Its
// environment is the caller's with `set_on_top` applied one pair at a time; nothing is cleared.
// The result is the child's exit code (-1 when unreadable or ended by a signal).
Result<int> spawn_and_wait_inherit_stdio(const std::filesystem::path& exe,
                                         const std::vector<std::string>& args,
                                         const EnvPairs& set_on_top);

// Whether two environment-variable names name the same variable. Windows ignores letter case;
// the tool applies the same rule everywhere so a copied environment never holds two spellings.
bool env_key_eq(std::string_view a, std::string_view b);

// `env` without any entry named like `name`, then `name`=`value` appended.
EnvPairs env_with(EnvPairs env, const std::string& name, const std::string& value);

// The caller's environment with `name`=`value` set (a whole-environment pair list).
EnvPairs current_env_with(const std::string& name, const std::string& value);

// An argument list or pair list that cannot reach a child intact: a NUL byte anywhere, an empty
// name, or '=' inside a name (a leading '=' is allowed, as Windows' per-drive entries have it).
Status check_spawn_input(const std::vector<std::string>& args, const EnvPairs& envs);

// One argument quoted for a Windows command line: always between double quotes; a double quote
// becomes \" and a run of backslashes before a double quote or the closing quote is doubled, so
// CommandLineToArgvW and the C runtime read back exactly `arg`.
std::string windows_quote_arg(std::string_view arg);

// The whole command line: the quoted program path, then each quoted argument after a blank.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args);

// A Windows environment block: "name=value" entries in UTF-16, each ending in NUL, sorted by
// name without regard to case (as Windows keeps its own), one entry per name (the last given
// wins), and one more NUL at the end.
std::u16string windows_environment_block(const EnvPairs& envs);

}  // namespace zarn
