#include "cli/runner_decls.h"
#include "common/host/session_start.h"

namespace zarn {

// The hook reports nothing to Claude Code through its status: 0 always, never 2, which the host
// reads as "block".
int run_plugin_session_start(const cli::PluginSessionStart&) {
    plugin_session_start::run();
    return 0;
}

}  // namespace zarn
