// `live context-save`: appends a summary section to Psyche's context file.

#include <cstdio>
#include <string>

#include "cli/runner_decls.h"
#include "common/home/id_validate.h"
#include "common/live/agent_upkeep.h"
#include "common/live/psyche_context.h"
#include "common/session/perch_common.h"
#include "live/finish_output.h"
#include "platform/clock.h"

namespace zarn {

// The id is checked before it is used to build the context file's path, and an empty joined
// summary is refused, so no empty section is ever appended.
int run_live_context_save(const cli::live::ContextSave& args) {
    if (auto ok = validate_agent_id(args.self_id); !ok) {
        std::fprintf(stderr, "%s\n", printable(ok.error().message).c_str());
        return 1;
    }
    const std::string summary = join_summary(args.summary);
    if (summary.empty()) {
        std::fprintf(stderr, "EMPTY_SUMMARY: %s (nothing saved)\n", args.self_id.c_str());
        return 1;
    }
    // Appended, never rewritten: the running Psyche edits the same file itself.
    const auto section = context_save_section(summary, rfc3339_local(now_unix()));
    // A failed append exits 1 with no CONTEXT_SAVED line on standard output.
    if (auto saved = append_context_section(ctx_md_path(args.self_id), section); !saved) {
        std::fprintf(stderr, "CONTEXT_SAVE_FAILED: %s: %s\n", args.self_id.c_str(),
                     saved.error().message.c_str());
        return 1;
    }
    std::printf("CONTEXT_SAVED: %s\n", args.self_id.c_str());
    // A failed flush of the CONTEXT_SAVED line gives exit 1, even though the section is already in
    // the file.
    return finish_output(0);
}

}  // namespace zarn
