#include <cstdio>

#include "cli/runner_decls.h"

// Placeholders until the live-agent runners are built: each says so and fails, so nothing
// mistakes an unbuilt command for one that worked.

namespace zarn {

namespace {

int not_built(const char* words) {
    std::fprintf(stderr, "NOT_BUILT: %s\n", words);
    return 1;
}

}  // namespace

int run_live_stop(const cli::live::Stop&) {
    return not_built("live stop");
}
int run_live_list(const cli::live::List&) {
    return not_built("live list");
}
int run_live_pulse_wait(const cli::live::PulseWait&) {
    return not_built("live pulse-wait");
}
int run_live_list_psyches(const cli::live::ListPsyches&) {
    return not_built("live list-psyches");
}
int run_live_context_save(const cli::live::ContextSave&) {
    return not_built("live context-save");
}
int run_live_clear_psyche(const cli::live::ClearPsyche&) {
    return not_built("live clear-psyche");
}
int run_live_pick_spec(const cli::live::PickSpec&) {
    return not_built("live pick-spec");
}
int run_reboot(const cli::Reboot&) {
    return not_built("reboot");
}

}  // namespace zarn
