#pragma once
// Which agent a live command acts on when its id is optional.

#include <optional>
#include <string>

namespace zarn {

// The id given, else the calling session's own perch; checked against the agent-id rule before
// it goes anywhere. When there is none, or it is invalid, says why on standard error and gives
// nothing: a command without a target never falls back to all agents.
std::optional<std::string> agent_or_own(const std::optional<std::string>& given);

}  // namespace zarn
