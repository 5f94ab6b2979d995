#pragma once
// The one question we put to `git`: the URL of the `origin` remote as seen from a folder.

#include <filesystem>
#include <optional>
#include <string>

namespace zarn {

// `git -C <dir> remote get-url origin`, with git found on PATH and started by absolute path,
// no standard input and standard error discarded. Nothing when git cannot be started, exits
// with anything but 0, or prints text that is not UTF-8. The output is returned untrimmed.
std::optional<std::string> git_origin_url(const std::filesystem::path& dir);

}  // namespace zarn
