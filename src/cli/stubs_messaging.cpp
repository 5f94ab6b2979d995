#include <cstdio>

#include "cli/runner_decls.h"

// Placeholders until the messaging runners are built: each says so and fails, so nothing
// mistakes an unbuilt command for one that worked.

namespace zarn {

namespace {

int not_built(const char* words) {
    std::fprintf(stderr, "NOT_BUILT: %s\n", words);
    return 1;
}

}  // namespace

int run_ring(const cli::Ring&) {
    return not_built("ring");
}

}  // namespace zarn
