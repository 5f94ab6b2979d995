#include "common/live/psyche_git.h"

#include "common/home/id_validate.h"
#include "common/home/zarnery.h"
#include "common/process/repo_git.h"
#include "common/process/spawn.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "util/utf8.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// A file of ours as one git argument. An id may begin with "-", and git would read such a
// name as an option, so it goes with a "./" in front.
std::string file_arg(const std::string& name) { return name.front() == '-' ? "./" + name : name; }

std::size_t line_count(std::string_view out) {
    const std::string text = utf8::lossy(out);
    std::size_t lines = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        ++lines;
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

}  // namespace

std::optional<GitRun> run_git(const std::vector<std::string>& args,
                              const std::optional<fs::path>& cwd) {
    auto git = find_program("git");
    if (!git) return std::nullopt;
    // A git stuck on a lock or a network folder must not hold a start or an amend for ever.
    auto run = spawn_piped_capture(*git, args, {}, std::nullopt, cwd, GIT_TIME_LIMIT);
    if (!run) return std::nullopt;
    return GitRun{run->exit_code, std::move(run->out)};
}

bool git_available(const GitRunner& git) {
    auto run = git({"--version"}, std::nullopt);
    return run && run->exit_code == 0;
}

std::string psyche_commit_message(std::string_view id, std::uint32_t generation,
                                  std::uint64_t number) {
    return std::string(id) + " g" + std::to_string(generation) + " #" + std::to_string(number);
}

std::string psyche_tag(std::string_view id, std::uint32_t generation) {
    return std::string(id) + "-gen-" + std::to_string(generation);
}

void git_version_psyche_dir(std::string_view id_view, std::uint32_t generation,
                            const GitRunner& git) {
    if (!is_valid_agent_id(id_view)) return;
    const std::string id(id_view);
    const fs::path dir = psyche_dir();
    std::error_code ec;
    if (!fs::exists(dir / ".git", ec)) git({"init"}, dir);
    git({"add", file_arg(id + ".md")}, dir);
    for (const std::string& name : {id + "-memformat.xml", id + ".log"}) {
        if (fs::exists(dir / platform::u8path(name), ec)) git({"add", file_arg(name)}, dir);
    }
    const std::string gen = std::to_string(generation);
    auto earlier = git({"log", "--oneline", "--grep=" + id + " g" + gen + " #"}, dir);
    const std::uint64_t number = earlier ? line_count(earlier->out) + 1 : 1;
    git({"commit", "--allow-empty-message", "-m", psyche_commit_message(id, generation, number)},
        dir);
    const std::string tag = psyche_tag(id, generation);
    auto listed = git({"tag", "-l", tag}, dir);
    if (!listed || utf8::trim_white_space(utf8::lossy(listed->out)).empty()) git({"tag", tag}, dir);
}

}  // namespace zarn
