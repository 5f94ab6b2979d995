#pragma once
// Which drop paths the wrapper may read, show to Psyche and delete. The path arrives in a
// message anyone on the machine can send, so only the one file Self's listener announces passes.

#include <optional>
#include <string>
#include <string_view>

namespace zarn {

// Why `path` is refused as the `kind` drop of `self_id`, or nothing when it is that file's path
// in form: absolute, no "." or ".." component, directly inside a folder named ".claude", named
// `<self_id>-<kind>.md` (ASCII letter case ignored on Windows). The file itself is not looked at.
std::optional<std::string> drop_path_refusal(std::string_view path, std::string_view self_id,
                                             std::string_view kind);

}  // namespace zarn
