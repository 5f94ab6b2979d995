#include "common/session/perch_creation.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/home/id_validate.h"
#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/process/process_lookup.h"
#include "common/session/perch_common.h"
#include "common/session/perch_shutdown.h"
#include "common/session/project_history.h"
#include "common/session/recorded_start.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace zarn {
namespace {

// An existing record is never downgraded: a running listener's pid, the kind of perch and the
// history stay; only fields that are missing are filled in and new repository names added.
bool fill_missing(InfoJson& info, const fs::path& folder,
                  const std::vector<std::string>& repo_names) {
    bool changed = false;
    if (info.session_id.empty()) {
        if (auto session = session_id_from_env()) {
            info.session_id = *session;
            changed = true;
        }
    }
    if (!info.parent_pid) {
        if (auto parent = get_parent_pid()) {
            record_client_start(folder, parent);
            info.parent_pid = parent;
            changed = true;
        }
    }
    if (!info.cwd) {
        if (auto cwd = record_cwd()) {
            info.cwd = cwd;
            changed = true;
        }
    }
    return add_project_names(info, repo_names) || changed;
}

Status make_ready(const std::string& id) {
    std::error_code ec;
    if (fs::exists(fs::status(ready_file(id), ec))) return {};
    return atomic_write_string(ready_file(id), "");
}

}  // namespace

std::optional<std::string> record_cwd() {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    return to_forward_slash(cwd);
}

// No listener runs yet, so the record names none: "BUSY" says the perch will listen later, and
// the Claude Code process we run under must never be recorded as a pid that `stop` ends.
NewPerch caller_perch(const std::string& id, const std::string& mode) {
    NewPerch perch;
    perch.id = id;
    perch.mode = mode;
    perch.session_id = session_id_from_env().value_or(synthetic_session_id());
    perch.parent_pid = get_parent_pid();
    return perch;
}

InfoJson fresh_perch_record(const NewPerch& perch) {
    InfoJson info = InfoJson::create(perch.id, perch.mode, perch.pid.value_or(0), perch.session_id,
                                     perch.state, perch.parent_pid, record_cwd());
    if (!perch.pid) info.pid = PidValue::text(std::string(BUSY_PID));
    info.project_history = perch.project_history;
    return info;
}

PerchHolder perch_holder(const InfoJson& earlier, const fs::path& folder) {
    const auto session = session_id_from_env();
    const auto parent = get_parent_pid();
    const RecordedClient client = recorded_client(folder, earlier);
    const bool same_session = session && *session == earlier.session_id;
    const bool same_process =
        parent && earlier.parent_pid == parent && client == RecordedClient::Running;
    if (same_session || same_process) return PerchHolder::Caller;
    const auto listener = earlier.pid.as_numeric();
    const auto id =
        is_valid_perch_id(earlier.zarn_id) ? std::optional(earlier.zarn_id) : std::nullopt;
    // A live process that may still be the recorded one keeps the name: taking a running
    // session's name would split its messages between two sessions.
    const bool running = (listener && recorded_listener_runs(folder, id, *listener)) ||
                         client != RecordedClient::Gone;
    return running ? PerchHolder::RunningSession : PerchHolder::EndedSession;
}

namespace {

std::string holder_text(const InfoJson& earlier) {
    return "(folder " + printable(earlier.cwd.value_or("unknown")) + ", started " +
           printable(earlier.started) + ")";
}

// The calling session takes over a perch whose session has ended. Its spool, mode and kind
// stay: whatever waited for the name is this session's to read now. The record names this
// session from now on: the hooks find a session's perch by its session id, its Claude Code
// process with that process's start beside it, a start time of now, and the caller's folder and
// repositories, so that the listings filtered by project show the name where it now works.
void take_for_caller(InfoJson& info, const fs::path& folder,
                     const std::vector<std::string>& repo_names) {
    info.session_id = session_id_from_env().value_or(synthetic_session_id());
    info.parent_pid = get_parent_pid();
    record_client_start(folder, info.parent_pid);
    info.started = platform::format_timestamp();
    info.cwd = record_cwd();
    info.project_history = repo_names;
}

}  // namespace

Status setup_perch(const std::string& id, const std::string& mode,
                   std::optional<std::string>* taken_note) {
    if (auto valid = validate_agent_id(id); !valid) {
        return make_error(ErrorKind::Invalid, valid.error().message);
    }
    const fs::path dir = perch_dir(id);
    std::error_code ec;
    if (!platform::create_private_dirs(dir) || !fs::is_directory(dir, ec)) {
        return make_error(ErrorKind::Io,
                          "cannot create perch folder " + platform::path_to_utf8(dir));
    }
    // Found before the lock is taken: it may run git, and other writers should not wait on that.
    const std::vector<std::string> repo_names = derive_current_repo_names();
    std::optional<std::string> refusal;
    auto written = update_record(id, [&](std::optional<InfoJson>& rec) {
        if (!rec) {
            NewPerch perch = caller_perch(id, mode);
            perch.project_history = repo_names;
            record_client_start(dir, perch.parent_pid);
            rec = fresh_perch_record(perch);
            return RecordWrite::Write;
        }
        switch (perch_holder(*rec, dir)) {
            case PerchHolder::Caller:
                break;
            case PerchHolder::RunningSession:
                // Two sessions on one name would split its messages between them, and the
                // caller would never be told which ones it missed.
                refusal = "setup: " + printable(id) + " belongs to another running session " +
                          holder_text(*rec) +
                          "; choose another name, one that `zarn list --all` does not show";
                return RecordWrite::Skip;
            case PerchHolder::EndedSession:
                if (taken_note) {
                    *taken_note = "setup: " + printable(id) +
                                  " belonged to a session that has ended " + holder_text(*rec) +
                                  "; taken over: it is this session's perch now";
                }
                take_for_caller(*rec, dir, repo_names);
                fill_missing(*rec, dir, repo_names);
                return RecordWrite::Write;
        }
        return fill_missing(*rec, dir, repo_names) ? RecordWrite::Write : RecordWrite::Skip;
    });
    if (refusal) return make_error(ErrorKind::Refused, *refusal);
    if (!written && written.kind() == ErrorKind::Corrupt) {
        // A record we cannot read may be a newer kind of record: it was not overwritten.
        return make_error(written.kind(),
                          "perch " + id + " has an unreadable info.json; run `zarn doctor`");
    }
    if (written) written = make_ready(id);
    if (!written) {
        return make_error(written.kind(),
                          "cannot set up perch " + id + ": " + written.error().message);
    }
    return {};
}

}  // namespace zarn
