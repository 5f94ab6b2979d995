#include "cli/runner_decls.h"
#include "common/host/session_resume.h"

namespace zarn {

// Hooks report nothing through their status: 0 always, never 2, which the host reads as
// "block".
int run_session_resume(const cli::SessionResume&) {
    resume::run();
    return 0;
}

}  // namespace zarn
