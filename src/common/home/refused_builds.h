#pragma once
// What every process of the user has found out about newer builds offered in place of the
// running one. Judging a build means running it, and a build that never answers costs its full
// answer time; without a memory on disk each listener start, each wrapper turn and each session
// start would pay that again for a build already refused. Kept in the home as
// REFUSED_BUILDS_FILE, small, replaced whole under a lock. The memory only ever saves a run: a
// file that cannot be read, or an entry that does not fit, counts as nothing remembered, and a
// remembered acceptance is never taken as a reason to skip the run.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_birth.h"
#include "util/result.h"

namespace zarn {

inline constexpr std::string_view REFUSED_BUILDS_FILE = ".refused-builds.json";
// Beside it, held while the file is read, changed and replaced.
inline constexpr std::string_view REFUSED_BUILDS_LOCK = ".refused-builds.lock";
// A file past this is not read at all. The newest entries are kept within it when writing.
inline constexpr std::size_t MAX_REFUSED_BUILDS_BYTES = 64u * 1024u;
// Installs come one at a time; a handful of entries covers every build still offered.
inline constexpr std::size_t MAX_REFUSED_BUILDS_ENTRIES = 16;

// One file as it was judged: its path (as the caller named it), the version its folder names,
// and its size and change time then. A new file under the same name has a new change time.
struct BuildLook {
    std::filesystem::path path;
    std::string version;
    platform::FileStamp stamp;
};

// Why this very file (same path, version, size and change time) was refused, when that is
// remembered. Nothing when it is not, or when the memory cannot be read.
std::optional<std::string> remembered_refusal(const BuildLook& look);

// Records the verdict of one run of the file, replacing what was known about its path and
// version. An acceptance always wins: a refusal is not recorded over an acceptance of the same
// file, since a run that timed out on a loaded machine must not shut out a good build for good.
// Best effort: nothing is written when the home is not there or not private, or the lock does not
// come free in a moment.
void remember_build_verdict(const BuildLook& look, const Status& verdict);

// The memory's file, in the home the environment names; nothing when it names none.
std::optional<std::filesystem::path> refused_builds_path();

}  // namespace zarn
