#pragma once
// The `_echo-commune` command line the wrapper starts, in the one form every caller builds.

#include <string>
#include <vector>

namespace zarn {

// "_echo-commune", "--force" when forced, "--forward-to-self" when asked, "--", then the session
// UUID, Self's id and the psyche's id. "--" keeps an id that begins with '-' a positional.
std::vector<std::string> build_inner_argv(const std::string& session_uuid,
                                          const std::string& self_id, const std::string& psyche_id,
                                          bool force, bool forward_to_self);

}  // namespace zarn
