#include <cstdio>

#include "cli/runner_decls.h"

// Placeholders until the hook and session runners are built: each says so and fails, so nothing
// mistakes an unbuilt command for one that worked.

namespace zarn {

namespace {

int not_built(const char* words) {
    std::fprintf(stderr, "NOT_BUILT: %s\n", words);
    return 1;
}

}  // namespace

int run_hook_subagent_start(const cli::HookSubagentStart&) {
    return not_built("hook-subagent-start");
}
int run_hook_subagent_stop(const cli::HookSubagentStop&) {
    return not_built("hook-subagent-stop");
}
int run_hook_check(const cli::HookCheck&) {
    return not_built("hook-check");
}
int run_hook_prompt(const cli::HookPrompt&) {
    return not_built("hook-prompt");
}
int run_cleanup_session(const cli::CleanupSession&) {
    return not_built("cleanup-session");
}
int run_plov_setup(const cli::PlovSetup&) {
    return not_built("plov-setup");
}

}  // namespace zarn
