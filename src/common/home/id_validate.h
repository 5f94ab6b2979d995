#pragma once
// The agent-id rule: 1 to 64 characters from [A-Za-z0-9_-]. An accepted id is safe as one path
// component and needs no quoting as one command-line argument; it may start with '-', so a child
// command line carries it after `--`.

#include <string>
#include <string_view>

#include "util/result.h"

namespace zarn {

struct InvalidAgentId {
    std::string id;
    std::string text() const;  // "invalid agent_id '<id>': must match [A-Za-z0-9_-]{1,64}"
};

// Whether `id` follows the agent-id rule.
bool is_valid_agent_id(std::string_view id);
// The id itself when it follows the rule; else Invalid, with InvalidAgentId::text() as message.
Result<std::string> validate_agent_id(std::string_view id);

inline constexpr std::string_view PSYCHE_SUFFIX = "-psyche";

// A valid id, or a valid id followed by "-psyche" (so up to 71 characters).
bool is_valid_perch_id(std::string_view id);
// A valid id followed by "-psyche": the perch of that agent's Psyche.
bool is_psyche_id(std::string_view id);

}  // namespace zarn
