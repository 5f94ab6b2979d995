#include <cstdio>

#include "cli/runner_decls.h"

// Placeholders until the psyche wrapper and echo commune runners are built: each says so and
// fails, so nothing mistakes an unbuilt command for one that worked.

namespace zarn {

namespace {

int not_built(const char* words) {
    std::fprintf(stderr, "NOT_BUILT: %s\n", words);
    return 1;
}

}  // namespace

int run_psyche_wrapper(const cli::PsycheWrapper&) {
    return not_built("_psyche-wrapper");
}

}  // namespace zarn
