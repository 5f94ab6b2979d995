#pragma once
// On a fresh, user-driven session start with no perch yet, the session is handed the live-agent
// picker's spec, so it can settle which live agent it is to become. Subagents, wrappers,
// hand-overs, echo-commune jobs, team members and scripted sessions never see a trace of it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zarn {

// Each flag: the variable is set with a valid value, the empty one included.
struct AutoPickEnvSnapshot {
    bool handoff_child = false;     // ZARN_HANDOFF_CHILD
    bool trampoline_guard = false;  // MIVO_TRAMPOLINE_GUARD
    bool echo_commune = false;      // ZARN_ECHO_COMMUNE
    bool skip_resume = false;       // ZARN_SKIP_RESUME
    bool team_name = false;         // CLAUDE_CODE_TEAM_NAME

    static AutoPickEnvSnapshot capture();
};

struct AutoPickSourceInput {
    std::optional<std::string> source;
    std::optional<std::string> agent_type;
};
// Both absent for empty or unusable input.
AutoPickSourceInput parse_auto_pick_source_input(std::string_view text);

// Pure: only a "startup" source without an agent type, none of the snapshot's variables, and no
// perch of this session's Claude Code process yet.
bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& input,
                           bool parent_pid_has_active_perch);

// The block: "<mivo-live-auto-pick>\n<spec>\n</mivo-live-auto-pick>".
std::string auto_pick_block(std::string_view spec_text);

// The picker's spec for no agent name (the one `live pick-spec` prints), read when the step runs.
// Tests replace it; a source that gives nothing prints no line at all.
using PickSpecSource = std::function<std::optional<nlohmann::ordered_json>()>;
PickSpecSource& pick_spec_source();

// The block when the gates allow it and the picker gives a spec; nothing otherwise.
std::optional<std::string> auto_pick_context(std::string_view input);

}  // namespace zarn
