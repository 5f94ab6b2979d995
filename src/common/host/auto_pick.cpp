/*
 * Decides at a session start whether to hand the session the picker's spec, and builds the block
 * that carries it. auto_pick_context takes the environment snapshot and the input's source fields,
 * then checks the gates with no perch assumed. Only if they pass does it run the costly perch
 * lookup and check again with its answer. Only after both checks is the spec source called, and a
 * source that gives nothing suppresses the block.
 */
#include "common/host/auto_pick.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "common/home/handoff.h"
#include "common/host/hook_input.h"
#include "common/live/agent_picker.h"
#include "common/session/session_lookup.h"

namespace zarn {

AutoPickEnvSnapshot AutoPickEnvSnapshot::capture() {
    AutoPickEnvSnapshot s;
    s.handoff_child = env_present(HANDOFF_CHILD_ENV);
    s.trampoline_guard = env_present(TRAMPOLINE_GUARD_ENV);
    s.echo_commune = env_present("ZARN_ECHO_COMMUNE");
    s.skip_resume = env_present("ZARN_SKIP_RESUME");
    s.team_name = env_present("CLAUDE_CODE_TEAM_NAME");
    return s;
}

AutoPickSourceInput parse_auto_pick_source_input(std::string_view text) {
    auto fields = read_hook_fields(text, {"source", "agent_type"});
    // Unparsable input leaves both fields absent, so the "startup" check refuses it.
    if (!fields) return {};
    return {(*fields)["source"], (*fields)["agent_type"]};
}

bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& input,
                           bool parent_pid_has_active_perch) {
    if (input.source != "startup") return false;
    if (input.agent_type) return false;
    if (env.handoff_child || env.trampoline_guard) return false;
    if (env.echo_commune) return false;
    if (env.skip_resume || env.team_name) return false;
    return !parent_pid_has_active_perch;
}

std::string auto_pick_block(std::string_view spec_text) {
    std::string context = "<mivo-live-auto-pick>\n";
    context += spec_text;
    context += "\n</mivo-live-auto-pick>";
    return context;
}

PickSpecSource& pick_spec_source() {
    // The static holds the function, not a spec: each call of the default builds the spec afresh
    // from the current pick inputs.
    static PickSpecSource source = [] {
        return std::optional<nlohmann::ordered_json>(
            build_spec(std::nullopt, read_pick_inputs(false)));
    };
    return source;
}

std::optional<std::string> auto_pick_context(std::string_view input) {
    const auto env = AutoPickEnvSnapshot::capture();
    const auto source = parse_auto_pick_source_input(input);
    // The perch lookup reads every perch record: only a start that could emit pays for it.
    if (!should_emit_auto_pick(env, source, false)) return std::nullopt;
    const bool has_perch = find_perch_by_parent_pid().has_value();
    if (!should_emit_auto_pick(env, source, has_perch)) return std::nullopt;
    auto spec = pick_spec_source()();
    if (!spec) return std::nullopt;
    return auto_pick_block(dump_spec(*spec));
}

}  // namespace zarn
