#include <cstdio>

#include "cli/runner_decls.h"
#include "common/home/id_validate.h"
#include "common/home/zarnery.h"
#include "live/wrapper/state.h"
#include "util/fatal.h"

namespace zarn {

int run_psyche_wrapper(const cli::PsycheWrapper& args) {
    if (auto ok = validate_agent_id(args.self_id); !ok) {
        std::fprintf(stderr, "%s\n", ok.error().message.c_str());
        return 1;
    }
    auto state = WrapperState::make(args.self_id, args.period, args.gen, args.session_name,
                                    production_wrapper_ports());
    if (args.period == 0) {
        // Every poll would print PULSE_TRIGGER at once and Psyche would be called without pause.
        state.log("period 0 refused: the pulse period must be at least one second");
        std::fprintf(stderr, "_psyche-wrapper: the period must be at least 1 second\n");
        return 1;
    }
    try {
        state.run();
    } catch (const Fatal& stop) {
        state.log(std::string("stopped: ") + stop.what());
        state.cleanup();
        return 1;
    }
    return 0;
}

}  // namespace zarn
