/*
 * Checks agent and perch ids against the agent-id rule by a plain character loop, and turns a
 * failed check into an Invalid error carrying the rule's text.
 */
#include "common/home/id_validate.h"

namespace zarn {

std::string InvalidAgentId::text() const {
    return "invalid agent_id '" + id + "': must match [A-Za-z0-9_-]{1,64}";
}

bool is_valid_agent_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

Result<std::string> validate_agent_id(std::string_view id) {
    if (!is_valid_agent_id(id)) {
        return make_error(ErrorKind::Invalid, InvalidAgentId{std::string(id)}.text());
    }
    return std::string(id);
}

// The length test must be strict: "-psyche" alone would leave an empty base, and the base must
// itself pass the agent-id rule, so "a-psyche" passes and "-psyche" does not.
bool is_psyche_id(std::string_view id) {
    return id.size() > PSYCHE_SUFFIX.size() &&
           id.substr(id.size() - PSYCHE_SUFFIX.size()) == PSYCHE_SUFFIX &&
           is_valid_agent_id(id.substr(0, id.size() - PSYCHE_SUFFIX.size()));
}

bool is_valid_perch_id(std::string_view id) {
    return is_valid_agent_id(id) || is_psyche_id(id);
}

}  // namespace zarn
