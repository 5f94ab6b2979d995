#pragma once
// The agent-id rule: 1 to 64 characters from [A-Za-z0-9_-]. An accepted id is safe as one path
// component and as one command-line argument.

#include <string>
#include <string_view>

#include "util/result.h"

namespace zarn {

struct InvalidAgentId {
    std::string id;
    std::string text() const;  // "invalid agent_id '<id>': must match [A-Za-z0-9_-]{1,64}"
};

// Returns the error, or an empty optional-like success.
bool is_valid_agent_id(std::string_view id);
Result<std::string> validate_agent_id(std::string_view id);  // error message is InvalidAgentId::text()

inline constexpr std::string_view PSYCHE_SUFFIX = "-psyche";

// A valid id, or a valid id followed by "-psyche" (so up to 71 characters).
bool is_valid_perch_id(std::string_view id);
bool is_psyche_id(std::string_view id);

}  // namespace zarn
