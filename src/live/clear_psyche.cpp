// `live clear-psyche`: takes a stopped Psyche back to a clean slate for its next start.

#include <cstdio>
#include <string>

#include "cli/runner_decls.h"
#include "common/live/agent_upkeep.h"
#include "common/live/psyche_wrapper.h"
#include "live/finish_output.h"
#include "live/hints.h"
#include "live/own_agent.h"

namespace zarn {

int run_live_clear_psyche(const cli::live::ClearPsyche& args) {
    const auto id = agent_or_own(args.self_id);
    if (!id) return 1;
    if (clear_psyche(*id, system_process_port()) == ClearOutcome::Running) {
        std::fprintf(stderr,
                     "PSYCHE_RUNNING: the wrapper of %s is running; stop it first with `%s`\n",
                     id->c_str(), stop_command_hint(*id).c_str());
        return 1;
    }
    std::printf("CLEARED: %s-psyche\n", id->c_str());
    return finish_output(0);
}

}  // namespace zarn
