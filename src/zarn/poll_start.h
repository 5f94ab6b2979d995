#pragma once
// The perch record a listener leaves for the hooks when it starts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"
#include "zarn/poll.h"

namespace zarn {

// The record text for a listener starting now: its own pid, `parent_pid`, `cwd`, the state from
// the flags; `parent_id`, `agent_id`, `project_history` and keys this version does not know are
// carried over from `earlier_text` (the previous info.json, when any), `repo_names` appended to
// the history.
std::string start_record_text(const PollOptions& opt, const std::string& session_id,
                              std::uint32_t pid, std::optional<std::uint32_t> parent_pid,
                              const std::string& cwd,
                              const std::optional<std::string>& earlier_text,
                              const std::vector<std::string>& repo_names);

}  // namespace zarn
