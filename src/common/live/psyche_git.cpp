#include "common/live/psyche_git.h"

#include "common/home/id_validate.h"
#include "common/home/zarnery.h"
#include "common/process/repo_git.h"
#include "common/process/spawn.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "util/utf8.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// A file of ours as one git argument. An id may begin with "-", and git would read such a
// name as an option, so it goes with a "./" in front.
std::string file_arg(const std::string& name) {
    return name.front() == '-' ? "./" + name : name;
}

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

// True when `key` is set to something other than blanks in git's configuration.
bool configured(const GitRunner& git, const std::vector<std::string>& options, const char* key,
                const fs::path& dir) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"config", "--get", key});
    auto run = git(args, dir);
    return run && run->exit_code == 0 && !utf8::trim_white_space(utf8::lossy(run->out)).empty();
}

// A fixed name and email where git has none, so the commits exist on an account that never
// configured git (without one, every commit would be refused). git takes the email from EMAIL
// when its configuration has none.
std::vector<std::string> fallback_identity(const GitRunner& git,
                                           const std::vector<std::string>& options,
                                           const fs::path& dir) {
    std::vector<std::string> identity;
    if (!configured(git, options, "user.name", dir)) {
        identity.insert(identity.end(), {"-c", "user.name=zarn"});
    }
    if (!configured(git, options, "user.email", dir) && !platform::env_get_nonempty("EMAIL")) {
        identity.insert(identity.end(), {"-c", "user.email=zarn@localhost"});
    }
    return identity;
}

}  // namespace

EnvPairs without_git_variables(EnvPairs env) {
    std::erase_if(env, [](const auto& pair) {
        const std::string_view name = pair.first;
        return name.size() >= 4 && env_key_eq(name.substr(0, 4), "GIT_");
    });
    return env;
}

std::vector<std::string> psyche_git_options(const fs::path& dir) {
    return {"--git-dir=" + platform::path_to_utf8(dir / ".git"),
            "--work-tree=" + platform::path_to_utf8(dir), "-c",
            std::string("core.hooksPath=") + (platform::is_windows() ? "NUL" : "/dev/null"),
            // A file-system monitor named in the user's configuration is a program of theirs that
            // git would start on every look at the work tree.
            "-c", "core.fsmonitor=false", "-c", "commit.gpgsign=false", "-c", "tag.gpgsign=false"};
}

std::optional<GitRun> run_git(const std::vector<std::string>& args,
                              const std::optional<fs::path>& cwd) {
    auto git = find_program("git");
    if (!git) return std::nullopt;
    const EnvPairs env = without_git_variables(platform::env_all());
    // An empty list would hand the child the caller's whole environment, git's variables and
    // all: with nothing else set there is nothing to run git with.
    if (env.empty()) return std::nullopt;
    // A git stuck on a lock or a network folder must not hold a start or an amend for ever.
    auto run = spawn_piped_capture(*git, args, env, std::nullopt, cwd, GIT_TIME_LIMIT);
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
    std::string tag = std::string(id) + "-gen-" + std::to_string(generation);
    // git refuses a tag name that begins with '-', and `tag` would read it as an option. Such an
    // id's tag takes a leading "agent.", a form no other id's tag has (ids hold no dot); every
    // other id keeps the name its earlier tags carry, since the look for a generation's tag
    // must still find them.
    if (!tag.empty() && tag.front() == '-') tag.insert(0, "agent.");
    return tag;
}

void git_version_psyche_dir(std::string_view id_view, std::uint32_t generation,
                            const GitRunner& git) {
    if (!is_valid_agent_id(id_view)) return;
    const std::string id(id_view);
    const fs::path dir = psyche_dir();
    std::vector<std::string> options = psyche_git_options(dir);
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), options.begin(), options.end());
        return git(args, dir);
    };
    std::error_code ec;
    if (!fs::exists(dir / ".git", ec)) run({"init"});
    const auto identity = fallback_identity(git, options, dir);
    options.insert(options.end(), identity.begin(), identity.end());
    run({"add", file_arg(id + ".md")});
    for (const std::string& name : {id + "-memformat.xml", id + ".log"}) {
        if (fs::exists(dir / platform::u8path(name), ec)) run({"add", file_arg(name)});
    }
    const std::string gen = std::to_string(generation);
    auto earlier = run({"log", "--oneline", "--grep=" + id + " g" + gen + " #"});
    const std::uint64_t number = earlier ? line_count(earlier->out) + 1 : 1;
    run({"commit", "--allow-empty-message", "-m", psyche_commit_message(id, generation, number)});
    const std::string tag = psyche_tag(id, generation);
    auto listed = run({"tag", "-l", tag});
    if (!listed || utf8::trim_white_space(utf8::lossy(listed->out)).empty()) run({"tag", tag});
}

}  // namespace zarn
