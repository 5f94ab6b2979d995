// How the wrapper consumes a commune or signoff file that Self dropped in its project folder.

#include <filesystem>
#include <system_error>
#include <vector>

#include "live/wrapper/log_format.h"

#include "live/wrapper/state.h"
#include "common/live/signoff.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

// What a drop file looked like when it was read, to tell whether Self rewrote it meanwhile.
struct FileStamp {
    std::uintmax_t size = 0;
    fs::file_time_type mtime;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp(const fs::path& p) {
    std::error_code ec;
    FileStamp s;
    s.size = fs::file_size(p, ec);
    if (ec) return std::nullopt;
    s.mtime = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return s;
}

}  // namespace

FileDropOutcome WrapperState::process_file_drop(const std::string& kind, const std::string& path) {
    const bool signoff = kind == "signoff";
    if (!signoff && kind != "commune") {
        log(log_text("[FILE-DROP] unexpected kind={} path={}; retaining", kind, path));
        return FileDropOutcome::Continue;
    }
    auto reject = [&](const std::string& reason) {
        log(log_text("[FILE-DROP] rejected kind={} path={} ({})", kind, path, reason));
        return FileDropOutcome::Continue;
    };
    if (auto reason = drop_path_refusal(kind, path, self_id, native_path_rules())) return reject(*reason);
    const fs::path file = platform::u8path(path);
    std::error_code ec;
    const auto status = fs::symlink_status(file, ec);
    if (!ec && fs::is_symlink(status)) return reject("symbolic link");
    if (!ec && fs::exists(status) && !fs::is_regular_file(status)) return reject("not a regular file");

    const auto before = stamp(file);
    auto body = platform::read_file(file);
    if (!body || !before) {
        const std::string err = body ? "metadata unreadable" : body.error().message;
        log(log_text("[FILE-DROP] read failed kind={} path={} err={}; retaining", kind, path, err));
        return FileDropOutcome::Continue;
    }
    const auto timestamp = format_timestamp();
    int code = 0;
    if (signoff) {
        const bool done = final_session(compose_init_signoff_payload(timestamp, *body));
        if (!done) {
            // Self's final commune must not be lost with a failed final run: it goes into the
            // context file as a pending section, as a context download would fold it.
            ports_.fold_pending(file.parent_path().parent_path(), self_id);
            log(log_text("[FILE-DROP] final run failed kind={} path={}; folded into context",
                            kind, path));
            return FileDropOutcome::BreakLoop;
        }
    } else {
        code = resume_session_with_exit(ports_.compose_commune_payload(timestamp, *body)).second;
    }
    if (code != 0 || stamp(file) != before) {
        log(log_text("[FILE-DROP] retained kind={} path={} exit={} (will retry on next consume)",
                        kind, path, code));
    } else if (fs::remove(file, ec); ec) {
        log(log_text("[FILE-DROP] consumed kind={} path={} delete-failed err={}", kind, path,
                        ec.message()));
    } else {
        log(log_text("[FILE-DROP] consumed kind={} path={} (deleted)", kind, path));
    }
    return signoff ? FileDropOutcome::BreakLoop : FileDropOutcome::Continue;
}

}  // namespace zarn
