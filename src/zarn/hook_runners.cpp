// The runners of `cleanup-session`, the hook commands that hand waiting messages to a session
// (`hook-check`, `hook-prompt`), the subagent hooks and `plov-setup`.

#include <cstdio>

#include "cli/runner_decls.h"
#include "common/host/cleanup.h"
#include "common/host/hook_input.h"
#include "common/host/hook_messages.h"

namespace zarn {

// Nothing waits on this command and it reports per perch, so its status says nothing more.
int run_cleanup_session(const cli::CleanupSession& args) {
    cleanup::run(args.session_id);
    return 0;
}

int run_hook_check(const cli::HookCheck&) {
    return hook_messages::run_hand_over_hook("PreToolUse");
}

int run_hook_prompt(const cli::HookPrompt&) {
    return hook_messages::run_hand_over_hook("UserPromptSubmit");
}

// The host writes the whole input before it waits for the hook; reading it to the end keeps
// the host from ever meeting a closed pipe.
int run_hook_subagent_start(const cli::HookSubagentStart&) {
    (void)read_stdin_once();
    return 0;
}

int run_hook_subagent_stop(const cli::HookSubagentStop&) {
    (void)read_stdin_once();
    return 0;
}

// This version carries no planning workflow to install: saying so, and failing, keeps anyone
// from taking an empty set-up for a working one.
int run_plov_setup(const cli::PlovSetup&) {
    std::fputs("PLOV-SETUP: this version ships no planning workflow; nothing was set up\n", stderr);
    return 1;
}

}  // namespace zarn
