// Stands in for the Claude Code process a session's commands run under: its name begins with
// "claude", which is what the parent-process lookup looks for. It runs its commands one after
// another, separated by "--then", each sharing its standard streams, and stops at the first
// that fails, exiting with that code.
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/fs.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    zarn::platform::init_process();
    const std::vector<std::string> args = zarn::platform::utf8_args(argc, argv);
    std::vector<std::vector<std::string>> commands(1);
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--then") {
            commands.emplace_back();
        } else {
            commands.back().push_back(args[i]);
        }
    }
    for (const auto& cmd : commands) {
        if (cmd.empty()) continue;
        zarn::platform::SpawnSpec spec;
        spec.exe = zarn::platform::u8path(cmd[0]);
        spec.args.assign(cmd.begin() + 1, cmd.end());
        auto rc = zarn::platform::run_foreground(spec);
        if (!rc) return 98;
        if (*rc != 0) return *rc;
    }
    return 0;
}
