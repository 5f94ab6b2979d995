#include "common/process/repo_git.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/process/spawn.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/project_file.h"
#include "util/utf8.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// Config text that could name a remote, directly or through a file it pulls in.
bool may_name_a_remote(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    return text.find("remote") != std::string::npos || text.find("include") != std::string::npos;
}

// A config file of the user or the system: fine when missing, or a plain file that names no
// remote; anything else is left for git to read.
bool quiet_config(const fs::path& file) {
    auto text = platform::read_file(file);
    if (!text) return text.kind() == ErrorKind::NotFound;
    return !may_name_a_remote(std::move(*text));
}

// Variables that make git read another repository or more config than the files below
// (GIT_CONFIG_GLOBAL, GIT_CONFIG_COUNT, ...); the rest (GIT_SSL_CAINFO, ...) do not touch remotes.
bool steers_git_to_other_config(std::string_view name) {
    static constexpr std::array<std::string_view, 5> discovery{
        "GIT_DIR", "GIT_COMMON_DIR", "GIT_WORK_TREE", "GIT_CEILING_DIRECTORIES",
        "GIT_DISCOVERY_ACROSS_FILESYSTEM"};
    return name.rfind("GIT_CONFIG", 0) == 0 ||
           std::find(discovery.begin(), discovery.end(), name) != discovery.end();
}

// The user's and the system's configs, where git itself looks for them, next to the
// repository's own.
std::vector<fs::path> outer_configs(const fs::path& git_exe) {
    std::vector<fs::path> files{"/etc/gitconfig",
                                git_exe.parent_path().parent_path() / "etc" / "gitconfig"};
    const auto home = platform::env_get_nonempty("HOME");
    if (!home) return {};
    const fs::path home_dir = platform::u8path(*home);
    files.push_back(home_dir / ".gitconfig");
    if (const auto xdg = platform::env_get_nonempty("XDG_CONFIG_HOME")) {
        files.push_back(platform::u8path(*xdg) / "git" / "config");
    } else {
        files.push_back(home_dir / ".config" / "git" / "config");
    }
    return files;
}

// True only when git, asked for `origin` in the repository whose `.git` folder is `git_dir`,
// surely says there is none: nothing in the environment steers git, the repository is a plain
// one (not a linked worktree, no per-worktree config) whose own config is a file of this user,
// and neither it nor any config of the user or the system mentions a remote or includes another
// file. Starting git costs more than a whole hook, and the companion's folder, a repository with
// no remote, is asked on every turn. Anything less plain is left to git.
bool origin_surely_absent(const fs::path& git_dir, const fs::path& git_exe) {
    if (platform::is_windows()) return false;
    for (const auto& [name, value] : platform::env_all()) {
        if (steers_git_to_other_config(name)) return false;
    }
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(git_dir, ec)) ||
        fs::exists(fs::symlink_status(git_dir / "commondir", ec)) ||
        fs::exists(fs::symlink_status(git_dir / "config.worktree", ec))) {
        return false;
    }
    auto own = platform::read_project_file(git_dir / "config");
    if (!own || may_name_a_remote(std::move(own->bytes))) return false;
    const auto outer = outer_configs(git_exe);
    if (outer.empty()) return false;
    return std::all_of(outer.begin(), outer.end(), quiet_config);
}

}  // namespace

std::optional<std::string> git_origin_url(const std::filesystem::path& dir,
                                          const std::filesystem::path& repo_root) {
    auto git = find_program("git");
    if (!git) return std::nullopt;
    if (origin_surely_absent(repo_root / ".git", *git)) return std::nullopt;
    auto run = spawn_piped_capture(
        *git, {"-C", platform::path_to_utf8(dir), "remote", "get-url", "origin"}, {}, std::nullopt,
        std::nullopt, GIT_TIME_LIMIT);
    if (!run || run->exit_code != 0 || !utf8::is_valid(run->out)) return std::nullopt;
    return std::move(run->out);
}

}  // namespace zarn
