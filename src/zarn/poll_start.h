#pragma once
// The perch record a listener leaves for the hooks when it starts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/home/perch_record.h"
#include "zarn/poll.h"

namespace zarn {

// The record for a listener starting now: its own pid, `parent_pid`, the current folder, the
// state from the flags; `parent_id`, `agent_id`, `project_history` and keys this version does not
// know are carried over from `earlier` (the record it replaces, when any), `repo_names` appended to
// the history.
InfoJson start_record(const PollOptions& opt, const std::string& session_id, std::uint32_t pid,
                      std::optional<std::uint32_t> parent_pid,
                      const std::optional<InfoJson>& earlier,
                      const std::vector<std::string>& repo_names);

}  // namespace zarn
