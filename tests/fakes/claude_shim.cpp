// Stands in for the Claude Code process a session's commands run under: its name begins with
// "claude", which is what the parent-process lookup looks for (it is also copied as `claude`).
//
//   claude_shim [OPTIONS] [--hook COMMAND_LINE]... [PROGRAM ARGS... [--then PROGRAM ARGS...]...]
//
// Run with client flags (-p ...) instead it plays the client (claude_client.h).
//
// Options, before everything else:
//   --pid-file FILE    writes its own pid there first, for fixtures that record it as parent_pid
//   --wait-for FILE    then waits (bounded) for FILE to exist, so a test can lay out such a
//                      fixture before anything runs
//   --sleep-ms N       then sleeps N ms and exits 0 (the grandchild a fake client leaves)
//   --cwd DIR          the folder each step runs in (the session's project folder)
//   --env NAME=VALUE   set for every step (CLAUDE_ENV_FILE, CLAUDE_PLUGIN_ROOT ...)
//   --background PROGRAM ARGS... --end
//                      started before the steps in a session of its own, with null streams, and
//                      ended after the last step (a listener the session keeps)
//
// Each --hook step runs a command line as the hooks file gives it, the way the host does: on
// POSIX through `sh -c` (so the chain is sh -> claude), on Windows expanded and split here and
// started directly. Plain steps run one after another. Every step shares the shim's standard
// streams, so standard input reaches the hook and its outputs reach the test; the shim stops at
// the first step that fails and exits with its code.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "claude_client.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/process_init.h"
#include "support/wine_start.h"

namespace {

using zarn::platform::SpawnSpec;

// ${NAME} replaced by the variable's value (empty when unset), as the shell does.
std::string expand(const std::string& line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '$' && i + 1 < line.size() && line[i + 1] == '{') {
            const std::size_t close = line.find('}', i + 2);
            if (close != std::string::npos) {
                out += zarn::platform::env_get(line.substr(i + 2, close - i - 2)).value_or("");
                i = close;
                continue;
            }
        }
        out += line[i];
    }
    return out;
}

// Words split at blanks outside double quotes; the quotes themselves are dropped.
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) words.push_back(word);
    return words;
}

SpawnSpec hook_spec(const std::string& line) {
    SpawnSpec spec;
    if (!zarn::platform::is_windows()) {
        spec.exe = "/bin/sh";
        spec.args = {"-c", line};
        return spec;
    }
    auto words = split_words(expand(line));
    if (words.empty()) return spec;
    std::string exe = words[0];
    std::error_code ec;
    if (!std::filesystem::exists(zarn::platform::u8path(exe), ec)) exe += ".exe";
    spec.exe = zarn::platform::u8path(exe);
    spec.args.assign(words.begin() + 1, words.end());
    return spec;
}

bool wait_for(const std::filesystem::path& file) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    while (!std::filesystem::exists(file, ec)) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A host run begins with one of its own options or with a program; anything else that begins
// with "-" is a client call (which must then carry -p), so a wrong client command line is
// refused with a message instead of being run as a program.
bool is_client_call(const std::vector<std::string>& args) {
    static const std::vector<std::string> host_options = {
        "--pid-file", "--wait-for", "--sleep-ms", "--cwd", "--env", "--background", "--hook"};
    if (args.size() < 2 || args[1].empty() || args[1][0] != '-') return false;
    return std::find(host_options.begin(), host_options.end(), args[1]) == host_options.end();
}

}  // namespace

int main(int argc, char** argv) {
    zarn::platform::init_process();
    const std::vector<std::string> args = zarn::platform::utf8_args(argc, argv);
    if (is_client_call(args)) return fake_client::run(args);
    std::optional<std::filesystem::path> cwd;
    std::vector<std::string> background;
    std::vector<SpawnSpec> steps;
    std::size_t i = 1;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "--pid-file" && has_value) {
            std::ofstream out(zarn::platform::u8path(args[++i]),
                              std::ios::binary | std::ios::trunc);
            out << zarn::platform::current_pid();
            out.close();
            if (!out) return 97;
        } else if (a == "--wait-for" && has_value) {
            if (!wait_for(zarn::platform::u8path(args[++i]))) return 97;
        } else if (a == "--sleep-ms" && has_value) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(args[++i])));
            return 0;
        } else if (a == "--cwd" && has_value) {
            cwd = zarn::platform::u8path(args[++i]);
        } else if (a == "--env" && has_value) {
            const std::string pair = args[++i];
            const std::size_t eq = pair.find('=');
            if (eq == std::string::npos) return 64;
            zarn::platform::env_set(pair.substr(0, eq), pair.substr(eq + 1));
        } else if (a == "--background" && has_value) {
            while (++i < args.size() && args[i] != "--end") background.push_back(args[i]);
        } else if (a == "--hook" && has_value) {
            steps.push_back(hook_spec(args[++i]));
        } else {
            break;
        }
    }
    std::vector<std::vector<std::string>> commands(1);
    for (; i < args.size(); ++i) {
        if (args[i] == "--then") {
            commands.emplace_back();
        } else {
            commands.back().push_back(args[i]);
        }
    }
    for (const auto& cmd : commands) {
        if (cmd.empty()) continue;
        SpawnSpec spec;
        spec.exe = zarn::platform::u8path(cmd[0]);
        spec.args.assign(cmd.begin() + 1, cmd.end());
        steps.push_back(spec);
    }

    std::optional<std::uint32_t> bg_pid;
    if (!background.empty()) {
        SpawnSpec spec;
        spec.exe = zarn::platform::u8path(background[0]);
        spec.args.assign(background.begin() + 1, background.end());
        spec.cwd = cwd;
        auto pid = zarn::testing::start_child(spec);
        if (!pid) return 98;
        bg_pid = *pid;
    }
    int result = 0;
    for (auto& spec : steps) {
        spec.cwd = cwd;
        auto rc =
            zarn::testing::started(spec.exe, [&] { return zarn::platform::run_foreground(spec); });
        if (!rc) {
            result = 98;
            break;
        }
        if (*rc != 0) {
            result = *rc;
            break;
        }
    }
    // Only this tool's own programs can be ended through the guard, which is all a session keeps
    // in the background.
    if (bg_pid) zarn::platform::end_process_ordered(*bg_pid, std::chrono::seconds(5));
    return result;
}
