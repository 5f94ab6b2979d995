#pragma once
// The one question we put to `git`: the URL of the `origin` remote as seen from a folder.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace zarn {

// `poll` and `setup` ask at every start; a git stuck on a network file system or a lock must not
// hold them up for longer than this.
inline constexpr std::chrono::seconds GIT_TIME_LIMIT{5};

// `git -C <dir> remote get-url origin`, with git found on PATH and started by absolute path,
// no standard input and standard error discarded. Nothing when git cannot be started, exits
// with anything but 0, is still running after GIT_TIME_LIMIT (it is ended then, with whatever
// it started), or prints text that is not UTF-8. The output is returned untrimmed.
// `repo_root` is the folder holding the repository's `.git` that `dir` lies in: when its config
// and every config of the user and the system are plain files that mention no remote and
// include nothing (and no GIT_ variable is set), git would only say there is no origin, and it
// is not started.
std::optional<std::string> git_origin_url(const std::filesystem::path& dir,
                                          const std::filesystem::path& repo_root);

}  // namespace zarn
