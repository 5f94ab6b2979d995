// `live psyche-download`: prints the agent's stored Psyche context, the Pulse Log included.

#include <cstdio>
#include <string>

#include "live/context.h"

#include "cli/runner_decls.h"
#include "common/home/id_validate.h"
#include "common/live/psyche_context.h"
#include "common/session/perch_common.h"

namespace zarn {
namespace {

void say_err(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

int run_download(const std::optional<std::string>& self_id) {
    std::string id;
    if (self_id) {
        id = *self_id;
    } else if (auto own = find_calling_perch()) {
        id = *own;
    } else {
        say_err("NO_SELF: no SELF_ID given and no perch found for this session");
        return 1;
    }
    if (auto ok = validate_agent_id(id); !ok) {
        say_err(ok.error().message);
        return 1;
    }
    auto payload = download_payload(id);
    if (!payload) {
        // Absent is a failure a caller can test by the exit code; the token says why.
        say_err(no_context_token(id));
        return 1;
    }
    // Unframed and byte for byte: the caller reads it as the context itself.
    const bool written =
        std::fwrite(payload->data(), 1, payload->size(), stdout) == payload->size();
    if (std::fflush(stdout) != 0 || !written) {
        say_err("psyche-download: failed to write to standard output");
        return 1;
    }
    return 0;
}

int run_live_psyche_download(const cli::live::PsycheDownload& c) {
    return run_download(c.self_id);
}

}  // namespace zarn
