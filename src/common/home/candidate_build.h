#pragma once
// Whether a file offered as another installed version of the tool is that version, whole. The
// file's type, owner and modes cannot tell a finished build from one still being copied, the
// first part of a build, or another program put in its place; a wrong choice becomes the program
// every later hook runs. So the file is also run once, and must answer as that version.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace zarn {

// How long a candidate has to answer `--version`: the tool answers in a few milliseconds, and a
// start under a slow emulator takes a few seconds.
inline constexpr std::chrono::seconds CANDIDATE_ANSWER_LIMIT{10};
// Test seam: a shorter answer limit, in milliseconds.
inline constexpr const char* CANDIDATE_LIMIT_TEST_ENV = "ZARN_TEST_CANDIDATE_LIMIT_MS";

// Whether what a run of a file finds is kept for later looks. A build installed for others to
// run is looked at again by every listener start, wrapper turn and session start; a one-off copy
// is never looked at again.
enum class CandidateMemory { Kept, NotKept };

// Succeeds when `exe` passes platform::check_runnable_candidate and, run with the single
// argument `--version` (no input, its output captured, ended after CANDIDATE_ANSWER_LIMIT),
// exits 0 having printed exactly "zarn <v>\n" where <v> is the version `version` names (as
// parse_version reads both). Otherwise Refused, saying why in a few words. With
// CandidateMemory::Kept what the run found goes into the user's memory of builds
// (refused_builds.h), and a file that memory names as refused, at the same path, version, size
// and change time, is refused again without a run, in this process or any other. A file that
// only timed out is run again at every look until it times out again at least
// TIMEOUT_CONFIRM_GAP after its first time-out. `now` is the moment the run's end counts as
// (the clock after the run when not given; tests pass times a minute apart).
Status check_candidate_build(const std::filesystem::path& exe, std::string_view version,
                             CandidateMemory memory = CandidateMemory::Kept,
                             std::optional<std::chrono::system_clock::time_point> now = {});

}  // namespace zarn
