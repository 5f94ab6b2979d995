#include "common/process/repo_git.h"

#include "util/utf8.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace zarn {

std::optional<std::string> git_origin_url(const std::filesystem::path& dir) {
    auto git = platform::find_program("git");
    if (!git) return std::nullopt;
    platform::SpawnSpec spec;
    spec.exe = *git;
    spec.args = {"-C", platform::path_to_utf8(dir), "remote", "get-url", "origin"};
    auto run = platform::run_piped(spec, std::nullopt);
    if (!run || run->exit_code != 0 || !utf8::is_valid(run->out)) return std::nullopt;
    return std::move(run->out);
}

}  // namespace zarn
