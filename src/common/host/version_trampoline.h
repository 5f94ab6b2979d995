#pragma once
// Switching a session to a newer installed version of the tool. Claude Code keeps each version
// of the plugin in a sibling folder named by its version and may go on loading a session's hooks
// from the folder it started with; this points the session's env file at the newest sibling and
// copies that sibling's executable and hooks file back into the running folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/version.h"

namespace zarn {

// The executable path (slashes only) split at its last two slashes.
struct InstallLayout {
    std::string plugin_dir;
    std::string running_name;
    std::string exe_name;
};
std::optional<InstallLayout> split_install_layout(std::string_view exe_text);

// Told of a sibling's executable passed over for what the file is: its path and why.
using CandidateSkipReport =
    std::function<void(const std::filesystem::path& exe, const std::string& why)>;

// The name of the newest sibling version folder that is strictly newer than the running one,
// is not marked `.orphaned_at` and holds the executable, which must pass check_candidate_build
// for the folder's version; the first listed wins a tie. An executable that fails the check is
// passed over (and reported) in favour of the next newest. Nothing is run unless a newer sibling
// is there.
std::optional<std::string> find_newer_version(const InstallLayout& layout,
                                              const CandidateSkipReport& report = {});

// Told the path of a finished copy before it takes its target's place; a failure keeps the target.
using CopyCheck = std::function<Status(const std::filesystem::path& copy)>;

// Copies `source` to a unique temporary file beside `target` (the user's own, its execute bits
// kept, on the disk before it goes further), has `check` (when given) pass the copy, and moves it
// over `target`; on any failure the copy is removed and `target` stays as it was. `target` may
// be the running executable: on Windows it is moved aside first. Leftovers of earlier switches
// are removed: a moved-aside file once nothing runs from it any more, a copy once the process
// that made it has ended.
Status replace_with_copy(const std::filesystem::path& source, const std::filesystem::path& target,
                         const CopyCheck& check = {});

// The switch for an executable at `exe_text` (the form of executable_path_text): the newer
// executable is copied back over the running one (the copy checked as the newer version before
// it is moved into place), then the new `ZARN` and `LIVE` lines are appended to the env file
// (the last line wins when it is sourced, and a rewrite would lose what another hook appends at
// the same moment), then the hooks file is copied back. When the executable's copy-back fails,
// nothing else changes. A passed-over sibling gets one line on standard error.
void version_trampoline_at(std::string_view exe_text);
// The switch for the running executable.
void version_trampoline();

}  // namespace zarn
