// `live commune`: Self's update to its own Psyche, read from standard input.

#include <cstdio>
#include <string>

#include "cli/runner_decls.h"
#include "common/home/id_validate.h"
#include "common/live/commune_delivery.h"
#include "common/session/perch_common.h"
#include "platform/terminal.h"
#include "util/utf8.h"

namespace zarn {

int run_live_commune(const cli::live::Commune& args) {
    // Run from Self's shell, whose ZARN_SESSION_ID names the current session.
    std::optional<std::string> self_id = args.self_id ? args.self_id : find_calling_perch();
    if (!self_id) {
        std::fputs("NO_SELF: no perch belongs to this session; pass the agent id\n", stderr);
        return 1;
    }
    if (!is_valid_agent_id(*self_id)) {
        std::fprintf(stderr, "%s\n", InvalidAgentId{*self_id}.text().c_str());
        return 1;
    }
    const platform::StdinRead input = platform::read_stdin();
    if (input.error) {
        // Half a commune is never delivered as if it were the whole.
        std::fprintf(stderr, "cannot read the commune from standard input: %s\n",
                     input.error->c_str());
        return 1;
    }
    auto sent = commune_result(*self_id, utf8::lossy(input.bytes));
    if (!sent) {
        std::fprintf(stderr, "%s\n", sent.error().message.c_str());
        if (input.is_terminal) {
            std::fputs("hint: pipe the commune text on standard input\n", stderr);
        }
        return 1;
    }
    std::printf("%s %s\n",
                sent->live ? "COMMUNE_DELIVERED:" : "COMMUNE_SPOOLED:", sent->psyche_id.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace zarn
