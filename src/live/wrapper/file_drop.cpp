// How the wrapper consumes a commune or signoff file that Self dropped in its project folder.

#include <filesystem>
#include <string>

#include "common/live/self_signoff.h"
#include "common/session/perch_common.h"
#include "live/wrapper/log_format.h"
#include "live/wrapper/state.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/project_file.h"

namespace zarn {

namespace fs = std::filesystem;

FileDropOutcome WrapperState::process_file_drop(const std::string& kind, const std::string& path) {
    // The path comes from a message anyone can send: its control characters never reach the log.
    const std::string shown = printable(path);
    const bool signoff = kind == "signoff";
    if (!signoff && kind != "commune") {
        log(log_text("[FILE-DROP] unexpected kind={} path={}; retaining", printable(kind), shown));
        return FileDropOutcome::Continue;
    }
    auto reject = [&](const std::string& reason) {
        log(log_text("[FILE-DROP] rejected kind={} path={} ({})", kind, shown, reason));
        return FileDropOutcome::Continue;
    };
    if (auto reason = drop_path_refusal(kind, path, self_id, native_path_rules()))
        return reject(*reason);
    const fs::path file = platform::u8path(path);
    // A repository or another user can plant a file there: only a regular file of this user,
    // within the cap, opened without following a link, is read.
    auto read = platform::read_project_file(file);
    if (!read && read.kind() == ErrorKind::Refused) return reject(read.error().message);
    if (!read) {
        log(log_text("[FILE-DROP] read failed kind={} path={} err={}; retaining", kind, shown,
                     read.error().message));
        return FileDropOutcome::Continue;
    }
    const std::string& body = read->bytes;
    const auto timestamp = format_timestamp();
    int code = 0;
    if (signoff) {
        const bool done = final_session(compose_init_signoff_payload(timestamp, body));
        if (!done) {
            // Self's final commune must not be lost with a failed final run: it goes into the
            // context file as a pending section, as a context download would fold it.
            ports_.messaging->fold_pending(file.parent_path().parent_path(), self_id);
            log(log_text("[FILE-DROP] final run failed kind={} path={}; folded into context", kind,
                         shown));
            return FileDropOutcome::BreakLoop;
        }
    } else {
        code = resume_session_with_exit(ports_.messaging->compose_commune_payload(timestamp, body))
                   .second;
    }
    // Deleted only while it is still the file that was read: one Self rewrote meanwhile stays.
    const Status removed = code == 0 ? platform::remove_project_file(file, read->identity)
                                     : Status(make_error(ErrorKind::Refused, "not consumed"));
    if (!removed && removed.kind() == ErrorKind::Refused) {
        log(log_text("[FILE-DROP] retained kind={} path={} exit={} (will retry on next consume)",
                     kind, shown, code));
    } else if (!removed) {
        log(log_text("[FILE-DROP] consumed kind={} path={} delete-failed err={}", kind, shown,
                     removed.error().message));
    } else {
        log(log_text("[FILE-DROP] consumed kind={} path={} (deleted)", kind, shown));
    }
    return signoff ? FileDropOutcome::BreakLoop : FileDropOutcome::Continue;
}

}  // namespace zarn
