#include <cstdio>

#include "cli/runner_decls.h"

// Placeholder until the echo commune runner is built: each says so and
// fails, so nothing mistakes an unbuilt command for one that worked.

namespace zarn {

namespace {

int not_built(const char* words) {
    std::fprintf(stderr, "NOT_BUILT: %s\n", words);
    return 1;
}

}  // namespace

int run_echo_commune(const cli::EchoCommune&) {
    return not_built("_echo-commune");
}

}  // namespace zarn
