#include <cstdio>

#include "cli/runner_decls.h"

namespace zarn {

// This version carries no planning workflow to install: saying so, and failing, keeps anyone
// from taking an empty set-up for a working one.
int run_plov_setup(const cli::PlovSetup&) {
    std::fputs("PLOV-SETUP: this version ships no planning workflow; nothing was set up\n", stderr);
    return 1;
}

}  // namespace zarn
