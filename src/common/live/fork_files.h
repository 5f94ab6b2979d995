#pragma once
// Gives one live agent's Psyche memory to a new agent id: `<src>.md` and, when present,
// `<src>-memformat.xml` are copied under the new id in the psyche folder.

#include <string>
#include <string_view>

#include "util/result.h"

namespace zarn {

inline constexpr std::string_view FORK_NO_CONTEXT_PREFIX = "NO_CONTEXT:";

struct ForkCopy {
    bool replaced_context = false;  // `<new>.md` existed and was replaced
    bool copied_memformat = false;
};

// The checks of fork_files_only alone, writing nothing: the first refusal, or success.
Status check_fork(std::string_view src, std::string_view new_id);

// Checks, in order: both ids valid ("INVALID_SRC:", "INVALID_NEW_ID:"), the ids differ
// ("INVALID_FORK:"), the new id is no psyche perch and its own psyche perch's name is free
// (`psyche_perch_collision`), the new id has no perch record ("COLLISION:"), the source has a
// context file ("NO_CONTEXT:"). Nothing is written before all pass. Each copy replaces its target
// whole (a reader sees the old or the new file); a failed context copy is "COPY_FAILED:", a failed
// memformat copy only a warning on standard error.
Result<ForkCopy> fork_files_only(std::string_view src, std::string_view new_id);

}  // namespace zarn
