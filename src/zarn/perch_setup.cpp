// The `setup` and `whoami` commands.

#include <cstdio>

#include "cli/runner_decls.h"
#include "common/session/perch_common.h"
#include "common/session/perch_creation.h"

namespace zarn {

int run_setup(const cli::Setup& args) {
    std::optional<std::string> taken_note;
    // The note about a taken id is printed only after setup succeeds, and on standard error, so
    // standard output carries nothing but the id.
    if (auto done = setup_perch(args.id, args.mode, &taken_note); !done) {
        std::fprintf(stderr, "%s\n", done.error().message.c_str());
        return 1;
    }
    if (taken_note) std::fprintf(stderr, "%s\n", taken_note->c_str());
    std::printf("%s\n", args.id.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int run_whoami(const cli::Whoami&) {
    auto id = find_calling_perch();
    // Exits 1 when no perch belongs to the calling session.
    if (!id) {
        std::fputs("No perch belongs to this session\n", stderr);
        return 1;
    }
    std::printf("%s\n", id->c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace zarn
