// The `setup` and `whoami` commands.

#include <cstdio>
#include <system_error>

#include "cli/runner_decls.h"
#include "common/home/id_validate.h"
#include "common/process/process_lookup.h"
#include "common/session/project_history.h"
#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "platform/fs.h"
#include "common/session/perch_common.h"

namespace zarn {
namespace {

std::optional<std::string> current_dir_text() {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    return to_forward_slash(cwd);
}

// No listener runs yet, so the record names none: "BUSY" says the perch will listen later, and
// the Claude Code process we run under must never be recorded as a pid that `stop` ends.
InfoJson fresh_record(const std::string& id, const std::string& mode) {
    const std::string session = session_id_from_env().value_or(synthetic_session_id());
    InfoJson info = InfoJson::create(id, mode, 0, session, PerchState::Listener, get_parent_pid(),
                                     current_dir_text());
    info.pid = PidValue::text(std::string(BUSY_PID));
    info.project_history = derive_current_repo_names();
    return info;
}

// An existing record is never downgraded: a running listener's pid, the kind of perch and the
// history stay; only fields that are missing are filled in.
bool fill_missing(InfoJson& info) {
    bool changed = false;
    if (info.session_id.empty()) {
        if (auto session = session_id_from_env()) {
            info.session_id = *session;
            changed = true;
        }
    }
    if (!info.parent_pid) {
        if (auto parent = get_parent_pid()) {
            info.parent_pid = parent;
            changed = true;
        }
    }
    if (!info.cwd) {
        if (auto cwd = current_dir_text()) {
            info.cwd = cwd;
            changed = true;
        }
    }
    return changed;
}

Status make_ready(const std::string& id) {
    std::error_code ec;
    if (fs::exists(fs::status(ready_file(id), ec))) return {};
    return atomic_write_string(ready_file(id), "");
}

}  // namespace

int run_setup(const cli::Setup& args) {
    auto valid = validate_agent_id(args.id);
    if (!valid) {
        std::fprintf(stderr, "%s\n", valid.error().message.c_str());
        return 1;
    }
    const std::string& id = args.id;
    const fs::path dir = perch_dir(id);
    std::error_code ec;
    if (!platform::create_private_dirs(dir)) {
        std::fprintf(stderr, "cannot create perch folder %s\n",
                     platform::path_to_utf8(dir).c_str());
        return 1;
    }
    auto existing = read_info_json(info_file(id));
    if (!existing && existing.kind() != ErrorKind::NotFound) {
        // A record we cannot read may be a newer kind of record: do not overwrite it.
        std::fprintf(stderr, "perch %s has an unreadable info.json; run `zarn doctor`\n",
                     id.c_str());
        return 1;
    }
    Status written;
    if (existing) {
        InfoJson info = std::move(*existing);
        if (fill_missing(info)) written = write_info_json(info_file(id), info);
        if (written) append_project_history(id, derive_current_repo_names());
    } else {
        written = write_info_json(info_file(id), fresh_record(id, args.mode));
    }
    if (written) written = make_ready(id);
    if (!written) {
        std::fprintf(stderr, "cannot set up perch %s: %s\n", id.c_str(),
                     written.error().message.c_str());
        return 1;
    }
    std::printf("%s\n", id.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int run_whoami(const cli::Whoami&) {
    auto id = find_calling_perch();
    if (!id) {
        std::fputs("No perch belongs to this session\n", stderr);
        return 1;
    }
    std::printf("%s\n", id->c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace zarn
