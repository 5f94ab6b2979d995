#pragma once
// The psyche-download runner: the payload on standard output (exit 0), or why not on standard
// error (exit 1). Without an id, the calling session's own perch.

#include <optional>
#include <string>

namespace zarn {

int run_download(const std::optional<std::string>& self_id);

}  // namespace zarn
