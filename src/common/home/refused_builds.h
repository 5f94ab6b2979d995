#pragma once
// What every process of the user has found out about newer builds offered in place of the
// running one. Judging a build means running it, and a build that never answers costs its full
// answer time; without a memory on disk each listener start, each wrapper turn and each session
// start would pay that again for a build already refused. Kept in the home as
// REFUSED_BUILDS_FILE, small, replaced whole under a lock. The memory only ever saves a run: a
// file that cannot be read, or an entry that does not fit, counts as nothing remembered, and a
// remembered acceptance is never taken as a reason to skip the run.
//
// Only a verdict about the file itself (it answered as another version, exited with an error, or
// is no program) is a refusal from the first run. Silence may be the machine's (a loaded system,
// a cold disk, an emulator's first start) rather than the file's, so one time-out is only noted,
// with its moment, as a pending entry that refuses nothing: every look runs the build again, and
// a time-out becomes a remembered refusal only when a look at least TIMEOUT_CONFIRM_GAP after
// the first time-out times out again.

#include <chrono>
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
// How far apart two time-outs of one file must be to refuse it: long enough that a passing load
// of the machine is over, short enough that a build that never answers costs a few runs at most.
inline constexpr std::chrono::seconds TIMEOUT_CONFIRM_GAP{60};

// One file as it was judged: its path (as the caller named it), the version its folder names,
// and its size and change time then. A new file under the same name has a new change time.
struct BuildLook {
    std::filesystem::path path;
    std::string version;
    platform::FileStamp stamp;
};

// Why this very file (same path, version, size and change time) was refused, when that is
// remembered. Nothing when it is not, when only a first time-out of it is noted, or when the
// memory cannot be read.
std::optional<std::string> remembered_refusal(const BuildLook& look);

// What one run of a file found.
enum class BuildRun {
    // An answer, right or wrong, or a failure that says what the file is: a verdict about it.
    Judged,
    // No answer in time: `verdict` holds why it is refused now, which lasts only when it repeats.
    TimedOut,
};

// Records what one run of the file found at `now`, replacing what was known about its path and
// version. A judged verdict is kept as it is. A time-out is kept as a refusal only when the same
// file timed out at least TIMEOUT_CONFIRM_GAP before (that first moment is kept, not moved on by
// the time-outs in between); otherwise it is noted as pending, from `now`. An acceptance always
// wins: neither a refusal nor a time-out is recorded over an acceptance of the same file. Best
// effort: nothing is written when the home is not there or not private, or the lock does not
// come free in a moment.
void remember_build_verdict(
    const BuildLook& look, const Status& verdict, BuildRun run = BuildRun::Judged,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The memory's file, in the home the environment names; nothing when it names none.
std::optional<std::filesystem::path> refused_builds_path();

}  // namespace zarn
