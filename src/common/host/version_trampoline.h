#pragma once
// Switching a session to a newer installed version of the tool. Claude Code keeps each version
// of the plugin in a sibling folder named by its version and may go on loading a session's hooks
// from the folder it started with; this points the session's env file at the newest sibling and
// copies that sibling's executable and hooks file back into the running folder.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zarn {

struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    auto operator<=>(const Version&) const = default;
};

// Exactly three dot-separated parts, each one or more ASCII digits after an optional single "+",
// each fitting 32 bits; leading zeros are fine. Nothing else is a version.
std::optional<Version> parse_version(std::string_view text);

// The executable path (slashes only) split at its last two slashes.
struct InstallLayout {
    std::string plugin_dir;
    std::string running_name;
    std::string exe_name;
};
std::optional<InstallLayout> split_install_layout(std::string_view exe_text);

// The name of the newest sibling version folder that is strictly newer than the running one,
// holds the executable and is not marked `.orphaned_at`; the first listed wins a tie.
std::optional<std::string> find_newer_version(const InstallLayout& layout);

// Copies `source` to a unique temporary file beside `target` (permission bits kept) and moves it
// over `target`. `target` may be the running executable: on Windows it is moved aside first, and
// leftovers of earlier switches are removed when nothing runs from them any more.
Status replace_with_copy(const std::filesystem::path& source, const std::filesystem::path& target);

// The switch for an executable at `exe_text` (the form of executable_path_text).
void version_trampoline_at(std::string_view exe_text);
// The switch for the running executable.
void version_trampoline();

}  // namespace zarn
