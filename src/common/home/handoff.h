#pragma once
// Moving running processes to a newer installed version of the tool: where Claude Code says the
// plugin is installed, whether that names another executable than the running one, and the
// environment variables that mark processes taking part in a hand-over.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zarn {

// An older version sets these for a newer one to read, so the names never change.
// "1" in a wrapper's inner poll: defer a hand-over to the wrapper instead of doing it.
inline constexpr const char* UNDER_WRAPPER_ENV = "ZARN_UNDER_WRAPPER";
// "1" in a successor wrapper: load wrapper-state.json.
inline constexpr const char* WRAPPER_HANDOFF_ENV = "MIVO_WRAPPER_HANDOFF";
// "1" in a wrapper's inner poll when the wrapper looked for a newer version in the same turn,
// just before it started the poll: the poll need not look again (a look may run the newer build).
inline constexpr const char* WRAPPER_LOOKED_ENV = "ZARN_WRAPPER_LOOKED";
// Set by the psyche wrapper for its inner poll: the wrapper's own pid and the psyche perch the
// poll serves, so that the poll records its parent without walking the process table. The poll
// believes them only when the pid is its actual parent and the perch the one it serves.
inline constexpr const char* WRAPPER_PID_ENV = "ZARN_WRAPPER_PID";
inline constexpr const char* WRAPPER_PERCH_ENV = "ZARN_WRAPPER_PERCH";
// Present (any value): this process was started by a version hand-over.
inline constexpr const char* HANDOFF_CHILD_ENV = "ZARN_HANDOFF_CHILD";
// Present (any value): a successor session in the middle of a version switch.
inline constexpr const char* TRAMPOLINE_GUARD_ENV = "MIVO_TRAMPOLINE_GUARD";

// The tool's key in Claude Code's installed-plugins manifest.
inline constexpr const char* PLUGIN_KEY = "mivo@quorl";

// True when the variable is set at all, an empty value included. For the presence-only markers
// (HANDOFF_CHILD_ENV, TRAMPOLINE_GUARD_ENV).
bool env_present(const char* name);

// "plugins" -> PLUGIN_KEY -> first element -> "installPath", when every step holds.
std::optional<std::string> extract_install_path(const nlohmann::json& manifest);

// Claude Code's plugins/installed_plugins.json: under CLAUDE_CONFIG_DIR when set and not empty,
// else under .claude in USERPROFILE when not empty, else (POSIX only) under .claude in HOME.
std::optional<std::filesystem::path> installed_plugins_manifest();

// Told when an installed executable is passed over for what the file is (not for being the same
// or an older version, nor for being missing): its path and why, in a few words.
using HandoffSkipReport =
    std::function<void(const std::filesystem::path& exe, const std::string& why)>;

// The executable of the installed version to hand over to: the running executable's own file
// name directly inside the manifest's install path, when the install path's last folder names a
// version strictly newer than this build's own, and the file is not the running executable and
// passes check_candidate_build for that version. A file that is there but fails that check goes
// to `report`. Never fails; every problem is nothing.
std::optional<std::filesystem::path> handoff_available(const HandoffSkipReport& report = {});

// Equal as paths (no file-system access), or the same canonical file. A path whose canonical
// form cannot be found is only equal to itself.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The exit code the wrapper reads as "hand over to the newer version".
inline constexpr int HANDOFF_DEFER_EXIT = 2;

}  // namespace zarn
