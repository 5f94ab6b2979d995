#pragma once
// Child processes as the rest of the tool starts them: the four ways to start a child, each with
// one contract on both systems.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"
#include "util/win_cmdline.h"

namespace zarn {

// What a captured child left behind. Named out/err because stdout and stderr are macros.
struct CapturedOutput {
    std::string out;  // undecoded bytes, in order
    std::string err;
    // The child's exit status as a signed number; -1 when it cannot be read, when it is 259
    // (STILL_ACTIVE on Windows), when the child was ended by a signal, or when draining its
    // output failed (the failure is then appended to `err`).
    std::int32_t exit_code = -1;
    // An output that passed the caller's limit: what is kept is cut short there.
    bool out_over_limit = false;
    bool err_over_limit = false;
};

inline constexpr std::size_t NO_OUTPUT_LIMIT = static_cast<std::size_t>(-1);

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
// captured; `input`, when given, is fed to its standard input while the outputs drain. With a
// `time_limit`, a child still running when it passes is ended together with everything it
// started, and the result is an error of kind Timeout. Each output keeps at most `output_limit`
// bytes; the rest is read and dropped.
Result<CapturedOutput> spawn_piped_capture(
    const std::filesystem::path& exe, const std::vector<std::string>& args, const EnvPairs& envs,
    const std::optional<std::string>& input = std::nullopt,
    const std::optional<std::filesystem::path>& cwd = std::nullopt,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt,
    std::size_t output_limit = NO_OUTPUT_LIMIT);

// Whether an argument list may go through `cmd.exe /c` unchanged: none of its arguments holds
// '"', '%', '!', '^', '&', '|', '<', '>' or a line end, which cmd would read as its own syntax.
bool cmd_safe_args(const std::vector<std::string>& args);

// spawn_piped_capture for a batch script: run as `cmd.exe /d /s /c "<script> <args>"` with the
// system folder's cmd.exe, an argument holding a blank quoted (cmd_script_line). Refused (kind
// Invalid) when the script's path or an argument is not cmd-safe, and everywhere but on Windows.
Result<CapturedOutput> spawn_piped_capture_cmd(const std::filesystem::path& script,
                                               const std::vector<std::string>& args,
                                               const EnvPairs& envs,
                                               const std::optional<std::string>& input,
                                               const std::optional<std::filesystem::path>& cwd,
                                               std::optional<std::chrono::milliseconds> time_limit,
                                               std::size_t output_limit = NO_OUTPUT_LIMIT);

// Runs `exe` sharing the caller's session and three standard streams and waits for it. Its
// environment is the caller's with `set_on_top` applied one pair at a time; nothing is cleared.
// The result is the child's exit code (-1 when unreadable or ended by a signal).
Result<int> spawn_and_wait_inherit_stdio(const std::filesystem::path& exe,
                                         const std::vector<std::string>& args,
                                         const EnvPairs& set_on_top);

// A program found on PATH (empty and relative entries skipped; on Windows the PATHEXT endings
// .exe and .com tried), to be started by the absolute path returned.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Windows: a batch script `<name>.cmd` on PATH, found the same way; elsewhere none.
std::optional<std::filesystem::path> find_cmd_script(const std::string& name);

}  // namespace zarn
