#include "cli/runner_decls.h"
#include "common/host/cleanup.h"

namespace zarn {

// Nothing waits on this command and it reports per perch, so its status says nothing more.
int run_cleanup_session(const cli::CleanupSession& args) {
    cleanup::run(args.session_id);
    return 0;
}

}  // namespace zarn
