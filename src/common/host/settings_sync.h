#pragma once
// Mirrors the session's ZARN and LIVE values from the env file into the `env` object of the
// settings.json Claude Code reads, so the variables also reach sessions whose shells never source
// the env file. Writes only on drift, and keeps every other key, its value and its place.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace zarn {

// A settings file past either bound is skipped as malformed.
inline constexpr std::size_t SETTINGS_SIZE_LIMIT = 16u << 20;
inline constexpr std::size_t SETTINGS_DEPTH_LIMIT = 512;

// The new settings value, or nothing when no write is needed (not an object, or no drift).
std::optional<nlohmann::ordered_json> compute_settings_update(const nlohmann::ordered_json& current,
                                                              const std::string& zarn,
                                                              const std::string& live);

// True only when `text` is a JSON object whose `env` object already holds both values as
// compute_settings_update would see them (a repeated key counts by its last value). It builds no
// document, so the common start, with nothing to change, skips the full parse; false says
// nothing more than "look closer".
bool settings_in_sync(std::string_view text, const std::string& zarn, const std::string& live);

// The settings file Claude Code reads: settings.json in CLAUDE_CONFIG_DIR when that is set and not
// empty; otherwise in .claude under USERPROFILE when set (even empty), else under HOME. Nothing
// when the chosen home is unset or empty.
std::optional<std::filesystem::path> settings_file_path();

// The written form: two blanks of indentation, no line feed at the end.
std::string settings_text(const nlohmann::ordered_json& value);

// Writes `text` to the settings file at `path`, as the session start and the uninstall do: a
// whole new file renamed into place, or, for a file with other hard links, rewritten in place. A
// settings.json that is a link is written where the link leads (it stays a link and keeps its
// mode), and only when that is a regular file: a link to a device, a FIFO, a folder or nothing
// is Refused, and so is a file without its owner's write permission ("read-only").
Status write_settings_file(const std::filesystem::path& path, const std::string& text);

// Whether `exe`, a ZARN value, names this plugin's executable (`zarn`, `zarn.exe`) in a copy of
// the plugin: its folder holds a plugin manifest named mivo, or it lies in the client's cache
// layout `.../quorl/mivo/<version>/` (which the client may already have emptied).
bool names_plugin_copy(const std::string& exe);

// `current` without the `env` entries ZARN and LIVE that name a copy of the plugin (ZARN by
// `names_plugin`, LIVE as such a value followed by " live"); nothing when no entry goes. An
// `env` object left empty goes too; every other key stays in its place.
std::optional<nlohmann::ordered_json> compute_settings_forget(
    const nlohmann::ordered_json& current,
    const std::function<bool(const std::string&)>& names_plugin);

// The uninstall step: takes the plugin's ZARN and LIVE out of the settings file, written the
// way the session start writes it, and prints one line saying what it did. Exit status: 0 when
// the file names the plugin no more (or never did, or is missing), 1 when it could not be read
// as JSON or written.
int forget_plugin_settings();

// The session-start step: reads CLAUDE_ENV_FILE, writes settings.json on drift, reports on
// standard error. A settings file without its owner's write permission is left alone ("write
// failed: read-only"); one with other hard links is rewritten in place.
void sync_settings_json();

}  // namespace zarn
