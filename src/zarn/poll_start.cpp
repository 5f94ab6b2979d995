/*
 * Builds the perch record that a starting listener writes. The flags pick its state, with psyche
 * winning over live and live over a plain listener, and fresh_perch_record fills in the new
 * fields. The identity and history fields of the earlier record are then carried over, and the
 * repository names are added last.
 */
#include "zarn/poll_start.h"

#include "common/session/perch_creation.h"
#include "common/session/project_history.h"

namespace zarn {
namespace {

PerchState state_of(const PollOptions& opt) {
    if (opt.psyche) return PerchState::Psyche;
    if (opt.live) return PerchState::Live;
    return PerchState::Listener;
}

}  // namespace

InfoJson start_record(const PollOptions& opt, const std::string& session_id, std::uint32_t pid,
                      std::optional<std::uint32_t> parent_pid,
                      const std::optional<InfoJson>& earlier,
                      const std::vector<std::string>& repo_names) {
    NewPerch perch;
    perch.id = opt.id;
    perch.mode = opt.mode;
    perch.state = state_of(opt);
    perch.pid = pid;
    perch.session_id = session_id;
    perch.parent_pid = parent_pid;
    InfoJson rec = fresh_perch_record(perch);
    // The carried-over fields overwrite the fresh ones, so a restarted listener keeps the parent,
    // agent, history and unknown keys of the record it replaces.
    if (earlier) {
        rec.parent_id = earlier->parent_id;
        rec.agent_id = earlier->agent_id;
        rec.project_history = earlier->project_history;
        rec.unknown_members = earlier->unknown_members;
    }
    add_project_names(rec, repo_names);
    return rec;
}

}  // namespace zarn
