#include "common/host/reorientation.h"

#include <cstdio>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/host/hook_input.h"
#include "common/host/session_resume.h"
#include "common/live/fire_echo_commune.h"
#include "common/messaging/deliver.h"
#include "common/session/session_lookup.h"
#include "platform/env.h"
#include "util/fatal.h"

namespace zarn {

std::optional<SourceInput> parse_source_input(std::string_view text) {
    auto fields = read_hook_fields(text, {"source", "agent_type"});
    if (!fields) return std::nullopt;
    return SourceInput{(*fields)["source"], (*fields)["agent_type"]};
}

std::optional<std::string> reorientation_source_token(const SourceInput& input) {
    if (input.source == "clear" || input.source == "compact") return input.source;
    return std::nullopt;
}

std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_session,
                                                        std::string_view source_token) {
    if (!is_claude_uuid_shape(prior_session)) return std::nullopt;
    std::string body(FIRE_ECHO_COMMUNE_NOW_PREFIX);
    body += prior_session;
    body += " forward_to_self=true source=";
    body += source_token;
    return body;
}

std::optional<std::string> resolve_agent_id_for_reorientation() {
    // Only the record half of the session lookup: its parent-process fallback would write this
    // variable's value into the perch, and a value inherited from another session's shell would
    // point the perch at a foreign transcript. Step 5 has already set the current id.
    if (auto id = session_id_from_env()) {
        if (auto perch = find_perch_by_session_record(*id)) return perch;
    }
    return find_perch_by_parent_pid();
}

void dispatch_fire_echo_commune(std::string_view id, std::string_view prior_session,
                                std::string_view source_token) {
    auto body = build_fire_echo_commune_body(prior_session, source_token);
    if (!body) {
        std::fputs("[FIRE-EC] malformed prior_session, skipping\n", stderr);
        return;
    }
    try {
        // The outcome is not reported: a psyche that cannot be reached gets the request from
        // its spool, and the session must not see delivery noise at its start.
        (void)deliver_message(std::string(id) + "-psyche", id, *body);
    } catch (const Fatal&) {
    } catch (...) {
    }
}

bool inject_reorientation_if_needed(std::string_view input,
                                    const std::optional<std::string>& prior_session) {
    if (input.empty()) return false;
    auto parsed = parse_source_input(input);
    if (!parsed || parsed->agent_type) return false;
    if (platform::env_get("CLAUDE_CODE_TEAM_NAME")) return false;
    auto token = reorientation_source_token(*parsed);
    if (!token) return false;
    auto id = resolve_agent_id_for_reorientation();
    if (!id) return false;

    auto info = read_info_json(info_file(*id));
    const bool is_live = info && info->state == PerchState::Live;
    // Printed and flushed before the send, so the session has its bearings even when the
    // delivery takes its whole time limit.
    resume::inject_reorientation(*id, is_live);
    if (is_live && prior_session) dispatch_fire_echo_commune(*id, *prior_session, *token);
    return true;
}

}  // namespace zarn
