#pragma once
// After a /clear or /compact the session starts again under a new session id with its context
// emptied or condensed. If it owns a perch, it is told which one instead of getting the usual
// start-up context, and a live agent's Psyche is asked for an echo commune over the transcript
// the session had before, so Self gets a brief of what it just lost.

#include <optional>
#include <string>
#include <string_view>

#include "common/session/perch_common.h"

namespace zarn {

// The keys of the hook input this step reads.
struct SourceInput {
    std::optional<std::string> source;
    std::optional<std::string> agent_type;
};
// Nothing when the input is empty or unusable.
std::optional<SourceInput> parse_source_input(std::string_view text);

// "clear" or "compact", exactly as Claude Code names them; nothing for any other source.
std::optional<std::string> reorientation_source_token(const SourceInput& input);

// A Claude Code session id: the UUID half of the session-id check, the same rule the wrapper
// applies before it acts on a request.
inline bool is_claude_uuid_shape(std::string_view s) {
    return is_uuid_shape(s);
}

// "FIRE_ECHO_COMMUNE_NOW prior_session=<id> forward_to_self=true source=<token>", or nothing
// when the id is not a Claude session id (it must never reach the wrapper malformed).
std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_session,
                                                        std::string_view source_token);

// The session's perch: by ZARN_SESSION_ID's record (never rewriting one), else by the Claude
// Code process we run under.
std::optional<std::string> resolve_agent_id_for_reorientation();

// Sends the request to <id>-psyche from <id>. Whatever goes wrong in the delivery stays inside:
// the hook carries on and prints nothing about it. A malformed prior id is reported on standard
// error and nothing is sent.
void dispatch_fire_echo_commune(std::string_view id, std::string_view prior_session,
                                std::string_view source_token);

// Step 8 of the SessionStart hook. True when the session was reoriented (its line printed), in
// which case the hook ends.
bool inject_reorientation_if_needed(std::string_view input,
                                    const std::optional<std::string>& prior_session);

}  // namespace zarn
