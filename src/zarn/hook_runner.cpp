// The one runner of the argument-less hooks. Each hook's row in the command table names the host
// logic that serves it, so a new hook needs no runner of its own.

#include "cli/runner_decls.h"

namespace zarn {

int run_hook(const cli::Hook& hook) {
    return hook.event.serve();
}

}  // namespace zarn
