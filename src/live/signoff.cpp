// `live signoff` and the older hidden `signoff` and `stash`.

#include <cstdio>
#include <optional>
#include <string>

#include "cli/runner_decls.h"
#include "common/home/id_validate.h"
#include "common/live/agent_upkeep.h"
#include "common/live/self_signoff.h"

namespace zarn {
namespace {

// HAS_PSYCHE is accepted for old command lines and means nothing: whether Psyche is reachable
// is read from its perch.
int signoff_main(const std::string& id, const std::optional<std::string>& final_commune) {
    if (!is_valid_agent_id(id)) {
        std::fprintf(stderr, "%s\n", InvalidAgentId{id}.text().c_str());
        return 1;
    }
    // Signing off an agent that never existed would report a success for nothing, usually for
    // a mistyped id; for another session's perch it would end that session's listener.
    if (!live_agent_known(id)) {
        std::fprintf(stderr, "%s\n", no_agent_text(id).c_str());
        return 1;
    }
    const SignoffReport report = sign_off(id, final_commune);
    if (report.psyche_reachable && !report.envelope_stored) {
        std::fprintf(stderr, "SIGNOFF_UNDELIVERED: %s-psyche did not get the signoff: %s\n",
                     id.c_str(), report.envelope_error.c_str());
        return 1;
    }
    if (final_commune && !report.psyche_reachable) {
        std::fprintf(stderr,
                     "warning: %s-psyche is not reachable; the final commune was not "
                     "delivered\n",
                     id.c_str());
    }
    std::printf("SIGNED_OFF: %s\n", id.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int run_live_signoff(const cli::live::Signoff& args) {
    return signoff_main(args.id, args.message);
}

int run_signoff(const cli::Signoff& args) {
    std::fputs("deprecated: use `live signoff` instead\n", stderr);
    return signoff_main(args.id, std::nullopt);
}

int run_stash(const cli::Stash& args) {
    std::fputs("deprecated: use `live signoff` instead\n", stderr);
    return signoff_main(args.id, std::nullopt);
}

}  // namespace zarn
