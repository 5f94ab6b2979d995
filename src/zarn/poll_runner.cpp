// The command-line face of `poll`.
#include "cli/runner_decls.h"
#include "zarn/poll.h"

namespace zarn {

// Copies each parsed option into PollOptions field by field (the timeout value becomes timeout_ms)
// and returns poll_main's exit code unchanged.
int run_poll(const cli::Poll& c) {
    PollOptions o;
    o.id = c.id;
    o.mode = c.mode;
    o.setup = c.setup;
    o.live = c.live;
    o.psyche = c.psyche;
    o.timeout_ms = c.timeout;
    o.session_id = c.session_id;
    o.pulse_interval_s = c.pulse_interval;
    o.once = c.once;
    return poll_main(o);
}

}  // namespace zarn
