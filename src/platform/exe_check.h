#pragma once
// Whether a file found beside the running tool may be run in its place. Another version of the
// tool is taken from folders the user does not watch; a half-copied file, a link to nothing or a
// file someone else could have written must never become the program every later hook runs.

#include <filesystem>

#include "util/result.h"

namespace zarn::platform {

// Succeeds when `p`, with links resolved, is a regular file that is not empty and, on POSIX, is
// executable by this user, owned by this user or by root, and not writable by its group or by
// others. On Windows it must be owned by this user, by the rule project files follow there (the
// token's user or its default owner).
// Otherwise Refused, the message saying why in a few words ("empty", "a link to nothing" ...).
Status check_runnable_candidate(const std::filesystem::path& p);

}  // namespace zarn::platform
