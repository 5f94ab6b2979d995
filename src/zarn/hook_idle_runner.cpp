#include "cli/runner_decls.h"
#include "common/host/idle.h"

namespace zarn {

// Nothing reads this hook's status or output; 0 keeps the host from treating it as a block.
int run_hook_idle(const cli::HookIdle&) {
    hook_idle::run();
    return 0;
}

}  // namespace zarn
