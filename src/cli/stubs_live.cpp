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

int run_live_boot_spine(const cli::live::BootSpine&) {
    return not_built("live boot-spine");
}
int run_spine_wrapper(const cli::SpineWrapper&) {
    return not_built("_spine-wrapper");
}
int run_touch_wrapper(const cli::TouchWrapper&) {
    return not_built("_touch-wrapper");
}

}  // namespace zarn
