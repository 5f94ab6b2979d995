// The `setup` and `whoami` commands.

#include <cstdio>

#include "cli/runner_decls.h"
#include "common/session/perch_common.h"
#include "common/session/perch_setup.h"

namespace zarn {

int run_setup(const cli::Setup& args) {
    if (auto done = setup_perch(args.id, args.mode); !done) {
        std::fprintf(stderr, "%s\n", done.error().message.c_str());
        return 1;
    }
    std::printf("%s\n", args.id.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int run_whoami(const cli::Whoami&) {
    auto id = find_calling_perch();
    if (!id) {
        std::fputs("No perch belongs to this session\n", stderr);
        return 1;
    }
    std::printf("%s\n", id->c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace zarn
