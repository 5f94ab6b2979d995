#pragma once
// Versioning of the psyche folder with git: one commit per change of an agent's memory,
// numbered within Psyche's generation, and one tag per generation. Every git run goes through a
// `GitRunner`, so tests can watch the argument lists without a real git.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/win_cmdline.h"

namespace zarn {

struct GitRun {
    int exit_code = -1;
    std::string out;  // standard output, bytes as captured
};

// Runs git with `args` in `cwd` (the caller's folder when nullopt); nullopt when git cannot be
// found or started.
using GitRunner = std::function<std::optional<GitRun>(
    const std::vector<std::string>& args, const std::optional<std::filesystem::path>& cwd)>;

// The real runner: git found on PATH and started by its full path, standard input the null
// device, both outputs captured, the caller's environment without any of git's own variables
// (a caller's GIT_DIR, GIT_WORK_TREE or GIT_INDEX_FILE would point git at the user's repository).
std::optional<GitRun> run_git(const std::vector<std::string>& args,
                              const std::optional<std::filesystem::path>& cwd);

// `env` without every variable whose name begins with "GIT_" (letter case ignored, as
// env_key_eq compares names).
EnvPairs without_git_variables(EnvPairs env);

// The options every git run for the psyche folder `dir` starts with: its git folder and work
// tree named explicitly, so git never walks up into an enclosing repository, and no hooks,
// file-system monitor or signing of the user's configuration.
std::vector<std::string> psyche_git_options(const std::filesystem::path& dir);

// `git --version` in the caller's folder: true only when git started and exited 0.
bool git_available(const GitRunner& git = run_git);

// The texts derived from an agent id and a generation.
std::string psyche_commit_message(std::string_view id, std::uint32_t generation,
                                  std::uint64_t number);
// `<id>-gen-<generation>`, or `agent.<id>-gen-<generation>` for an id that begins with '-'.
std::string psyche_tag(std::string_view id, std::uint32_t generation);

// Commits the agent's files in the psyche folder and tags the generation's first commit, each
// run with psyche_git_options and, where git has no name or email configured, a fixed one. Every
// outcome of git is ignored: a refused step costs that commit, never the caller's change. The
// id must be a valid agent id (checked; nothing runs otherwise).
void git_version_psyche_dir(std::string_view id, std::uint32_t generation,
                            const GitRunner& git = run_git);

}  // namespace zarn
