#pragma once
// The request that asks a live agent's wrapper for an echo commune at once. The session-start
// hook writes it and the wrapper's classifier matches it: one constant for both sides.

#include <string_view>

namespace zarn {

inline constexpr std::string_view FIRE_ECHO_COMMUNE_NOW_PREFIX =
    "FIRE_ECHO_COMMUNE_NOW prior_session=";

}  // namespace zarn
