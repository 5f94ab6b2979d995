#include "common/live/context_amendment.h"

#include <system_error>

#include "common/home/id_validate.h"
#include "common/home/zarnery.h"
#include "common/live/psyche_context.h"
#include "common/live/psyche_status.h"
#include "common/messaging/deliver.h"
#include "platform/clock.h"
#include "platform/file_text.h"
#include "util/fatal.h"
#include "util/utf8.h"

namespace zarn {

std::string amended_context(std::string_view old_content, std::string_view written_time,
                            std::string_view message) {
    std::string s(utf8::trim_white_space(old_content, utf8::TrimSide::End));
    s += "\n\n## Post-Signoff Amendment (";
    s += written_time;
    s += ")\n";
    s += utf8::trim_white_space(message);
    s += '\n';
    return s;
}

Result<AmendSignoffOutcome> amend_signoff_result(std::string_view id, std::string_view message,
                                                 const GitRunner& git) {
    if (auto ok = validate_agent_id(id); !ok) return ok.error();
    if (utf8::trim_white_space(message).empty()) {
        return make_error(ErrorKind::Invalid, "empty amendment body");
    }
    const auto context = ctx_md_path(id);
    std::error_code ec;
    if (!fs::exists(context, ec)) {
        return make_error(ErrorKind::NotFound,
                          std::string(NO_CONTEXT_PREFIX) + std::string(id) +
                              " (nothing to amend \xE2\x80\x94 no stored context)");
    }
    const std::int64_t now = now_unix();
    // Read, changed and renamed under the context file's lock: an append by a download or the
    // wrapper in between would otherwise vanish with the old file.
    bool locked = false;
    auto changed = with_context_lock(context, [&]() -> Status {
        locked = true;
        auto old = read_utf8_file(context);
        if (!old) {
            return make_error(old.kind(), "failed to read context file: " + old.error().message);
        }
        // Replaced whole through a temporary file, so a reader never sees half of Psyche's
        // memory and a failed write leaves the old file as it was.
        if (auto w =
                atomic_write_string(context, amended_context(*old, rfc3339_local(now), message));
            !w) {
            return make_error(w.kind(), "failed to write amended context: " + w.error().message);
        }
        return {};
    });
    if (!changed && !locked) {
        return make_error(changed.kind(),
                          "failed to write amended context: " + changed.error().message);
    }
    if (!changed) return changed.error();
    write_last_commune_epoch(id, now < 0 ? 0 : now);

    AmendSignoffOutcome outcome;
    if (git_available(git)) {
        git_version_psyche_dir(id, psyche_generation(id), git);
        return outcome;
    }
    outcome.git_missing = true;
    if (fs::exists(ready_file(id), ec)) {
        try {
            deliver_body(id, std::string(id) + std::string(PSYCHE_SUFFIX), MISSING_GIT_WARNING);
        } catch (const Fatal&) {
            // The amendment is saved; a warning that cannot be delivered is not worth failing it.
        }
    }
    return outcome;
}

}  // namespace zarn
