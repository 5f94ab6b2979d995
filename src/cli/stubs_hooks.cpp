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

int run_hook_idle(const cli::HookIdle&) {
    return not_built("hook-idle");
}
int run_session_resume(const cli::SessionResume&) {
    return not_built("session-resume");
}

}  // namespace zarn
