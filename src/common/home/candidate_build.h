#pragma once
// Whether a file offered as another installed version of the tool is that version, whole. The
// file's type, owner and modes cannot tell a finished build from one still being copied, the
// first part of a build, or another program put in its place; a wrong choice becomes the program
// every later hook runs. So the file is also run once, and must answer as that version.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace zarn {

// How long a candidate has to answer `--version`: the tool answers in a few milliseconds, and a
// start under a slow emulator takes a few seconds.
inline constexpr std::chrono::seconds CANDIDATE_ANSWER_LIMIT{10};

// Succeeds when `exe` passes platform::check_runnable_candidate and, run with the single
// argument `--version` (no input, its output captured, ended after CANDIDATE_ANSWER_LIMIT),
// exits 0 having printed exactly "zarn <v>\n" where <v> is the version `version` names (as
// parse_version reads both). Otherwise Refused, saying why in a few words. A file refused once
// is not run again while its size and change time stay the same, so a process that looks
// often (the wrapper, each turn) pays for one run per change of the file.
Status check_candidate_build(const std::filesystem::path& exe, std::string_view version);

}  // namespace zarn
