/*
 * Copies one agent's Psyche memory files to a new agent id, but only after a series of refusal
 * checks. check_fork runs those checks in a fixed order and returns the first refusal.
 * fork_files_only runs the same checks, then copies the context file and, when present, the
 * memformat file. A failed context copy fails the call, while a failed memformat copy is only
 * reported on standard error.
 */
#include "common/live/fork_files.h"

#include <cstdio>
#include <system_error>

#include "common/home/id_validate.h"
#include "common/home/zarnery.h"
#include "common/live/live_start.h"
#include "common/live/psyche_context.h"
#include "platform/file_text.h"
#include "platform/fs.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

Error refused_fork(std::string text) {
    return make_error(ErrorKind::Invalid, std::move(text));
}

// The whole source is read into memory, then written atomically, so the target holds either its
// old content or the full copy.
Status copy_whole(const fs::path& from, const fs::path& to) {
    auto bytes = read_file_bytes(from);
    if (!bytes) return bytes.error();
    return atomic_write_string(to, *bytes);
}

}  // namespace

Status check_fork(std::string_view src_view, std::string_view new_view) {
    const std::string src(src_view), new_id(new_view);
    if (auto ok = validate_agent_id(src); !ok) {
        return refused_fork("INVALID_SRC:" + src + " (" + ok.error().message + ")");
    }
    if (auto ok = validate_agent_id(new_id); !ok) {
        return refused_fork("INVALID_NEW_ID:" + new_id + " (" + ok.error().message + ")");
    }
    // Compared only after both ids are valid, so an invalid id is named before a same-id refusal.
    if (src == new_id) return refused_fork("INVALID_FORK:" + src + " src and new_id must differ");
    // Refused before anything is copied, with the start's own words for it.
    if (auto taken = psyche_perch_collision(new_id)) return refused_fork(*taken);
    std::error_code ec;
    if (fs::exists(info_file(new_id), ec)) {
        return refused_fork("COLLISION:" + new_id +
                            " already has a perch (use a different new_id)");
    }
    const fs::path from = ctx_md_path(src);
    // NotFound rather than Invalid, and the header-shared prefix, let callers tell a missing
    // context file apart from a refusal.
    if (!fs::exists(from, ec)) {
        return make_error(ErrorKind::NotFound,
                          std::string(FORK_NO_CONTEXT_PREFIX) + src + " (no " + src +
                              ".md in psyches/tracked/ \xE2\x80\x94 nothing to fork)");
    }
    return {};
}

Result<ForkCopy> fork_files_only(std::string_view src_view, std::string_view new_view) {
    // The checks run again here, so callers need not call check_fork first.
    if (auto ok = check_fork(src_view, new_view); !ok) return ok.error();
    const std::string src(src_view), new_id(new_view);
    std::error_code ec;
    const fs::path from = ctx_md_path(src);
    ForkCopy done;
    const fs::path to = ctx_md_path(new_id);
    // Taken before the copy, since afterwards the target always exists.
    done.replaced_context = fs::exists(to, ec);
    if (auto ok = copy_whole(from, to); !ok) {
        return make_error(ErrorKind::Io, "COPY_FAILED:" + platform::path_to_utf8(from) + " -> " +
                                             platform::path_to_utf8(to) + " (" +
                                             ok.error().message + ")");
    }
    const fs::path xml_from = memformat_path(src);
    // A missing memformat file is skipped silently, leaving copied_memformat false.
    if (fs::exists(xml_from, ec)) {
        if (auto ok = copy_whole(xml_from, memformat_path(new_id)); !ok) {
            const std::string line =
                "[fork] memformat copy failed (non-fatal): " + ok.error().message + "\n";
            // The call still succeeds, with only the context copied.
            std::fwrite(line.data(), 1, line.size(), stderr);
        } else {
            done.copied_memformat = true;
        }
    }
    return done;
}

}  // namespace zarn
