// `live pick-spec`: prints the picker's answer (or, with --resolve, what a typed name would
// collide with) as one compact JSON document and a line feed.

#include <cstdio>
#include <string>

#include "cli/runner_decls.h"
#include "common/live/agent_picker.h"

namespace zarn {

int run_live_pick_spec(const cli::live::PickSpec& args) {
    const auto spec = build_spec(args.resolve, read_pick_inputs(args.resolve.has_value()));
    const std::string text = dump_spec(spec) + "\n";
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && written ? 0 : 1;
}

}  // namespace zarn
