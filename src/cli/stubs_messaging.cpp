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
int run_setup(const cli::Setup&) {
    return not_built("setup");
}
int run_list(const cli::List&) {
    return not_built("list");
}
int run_whoami(const cli::Whoami&) {
    return not_built("whoami");
}
int run_stop(const cli::Stop&) {
    return not_built("stop");
}
int run_list_working(const cli::ListWorking&) {
    return not_built("list-working");
}
int run_doctor(const cli::Doctor&) {
    return not_built("doctor");
}

}  // namespace zarn
