// The hidden `_forget-settings`, which the uninstall script runs from a plain terminal.

#include "cli/runner_decls.h"
#include "common/host/settings_sync.h"

namespace zarn {

int run_forget_settings(const cli::ForgetSettings&) {
    return forget_plugin_settings();
}

}  // namespace zarn
