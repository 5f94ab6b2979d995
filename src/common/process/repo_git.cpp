#include "common/process/repo_git.h"

#include "common/process/spawn.h"
#include "platform/fs.h"
#include "util/utf8.h"

namespace zarn {

std::optional<std::string> git_origin_url(const std::filesystem::path& dir) {
    auto git = find_program("git");
    if (!git) return std::nullopt;
    auto run = spawn_piped_capture(
        *git, {"-C", platform::path_to_utf8(dir), "remote", "get-url", "origin"}, {}, std::nullopt,
        std::nullopt, GIT_TIME_LIMIT);
    if (!run || run->exit_code != 0 || !utf8::is_valid(run->out)) return std::nullopt;
    return std::move(run->out);
}

}  // namespace zarn
