#pragma once
// Amending Psyche's context with the notes Self adds after a signoff: a dated section at the end
// of the context file, the commune cursor moved, and the psyche folder versioned with git.

#include <string>
#include <string_view>

#include "common/live/psyche_git.h"
#include "util/result.h"

namespace zarn {

inline constexpr std::string_view MISSING_GIT_WARNING =
    "WARNING: git is not installed. Psyche context is being saved but has no version history. "
    "Install git for full audit trail.";

struct AmendSignoffOutcome {
    bool amended = true;
    // git could not be run: the amendment is saved but not versioned.
    bool git_missing = false;
};

// The context file's old content without trailing white space, then the amendment section.
std::string amended_context(std::string_view old_content, std::string_view written_time,
                            std::string_view message);

// Error texts: the agent-id rule's text, "empty amendment body",
// "NO-CONTEXT:<id> (nothing to amend — no stored context)", "failed to read context file: ..."
// and "failed to write amended context: ...". None of them changes anything on disk.
Result<AmendSignoffOutcome> amend_signoff_result(std::string_view id, std::string_view message,
                                                 const GitRunner& git = run_git);

}  // namespace zarn
