#include "common/live/live_perches.h"

#include <system_error>

#include "common/home/id_validate.h"
#include "common/home/perch_record.h"
#include "common/home/wrapper_state.h"
#include "common/home/zarnery.h"
#include "common/process/process_lookup.h"
#include "common/session/perch_creation.h"
#include "common/session/project_history.h"
#include "common/session/recorded_start.h"
#include "platform/file_text.h"
#include "platform/fs.h"

namespace zarn {
namespace fs = std::filesystem;
namespace {

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

Status mark_ready(const std::string& id) {
    if (present(ready_file(id))) return {};
    return atomic_write_string(ready_file(id), "");
}

Status make_folder(const std::string& id) {
    if (!platform::create_private_dirs(perch_dir(id))) {
        return make_error(ErrorKind::Io, "cannot create perch folder for " + id);
    }
    return {};
}

bool dead(std::optional<std::uint32_t> pid) {
    return pid && !is_process_alive(*pid);
}

}  // namespace

SelfPerch prepare_self_perch(const std::string& self_id) {
    if (!make_folder(self_id)) return SelfPerch::Failed;
    const fs::path folder = perch_dir(self_id);
    const std::vector<std::string> repo_names = derive_current_repo_names();
    bool listener = false;
    auto written = update_record(self_id, [&](std::optional<InfoJson>& rec) {
        bool changed = false;
        if (!rec) {
            NewPerch perch = caller_perch(self_id, "listen");
            perch.project_history = repo_names;
            record_client_start(folder, perch.parent_pid);
            rec = fresh_perch_record(perch);
            changed = true;
        }
        if (rec->parent_pid && recorded_client(folder, *rec) == RecordedClient::Gone) {
            // An ended Claude Code process, or a younger one on its pid, must not stay: the
            // orphan check would end the new Psyche at once, or watch a stranger. With no Claude
            // Code process found the check looks at `pid` instead.
            rec->parent_pid = get_parent_pid();
            record_client_start(folder, rec->parent_pid);
            changed = true;
        }
        if (dead(rec->pid.as_numeric())) {
            rec->pid = PidValue::text(std::string(BUSY_PID));
            changed = true;
        }
        listener = rec->pid.as_numeric().has_value();
        if (rec->state != PerchState::Live) {
            rec->state = PerchState::Live;
            changed = true;
        }
        return changed ? RecordWrite::Write : RecordWrite::Skip;
    });
    if (!written) {
        return written.kind() == ErrorKind::Corrupt ? SelfPerch::Unreadable : SelfPerch::Failed;
    }
    if (!mark_ready(self_id)) return SelfPerch::Failed;
    return listener ? SelfPerch::Ready : SelfPerch::NoListener;
}

Status prepare_psyche_perch(const std::string& self_id) {
    const std::string psyche = self_id + std::string(PSYCHE_SUFFIX);
    if (auto made = make_folder(psyche); !made) return made;
    auto written = update_record(psyche, [&](std::optional<InfoJson>& rec) {
        if (rec) return RecordWrite::Skip;
        NewPerch perch;
        perch.id = psyche;
        perch.state = PerchState::Psyche;
        perch.session_id = synthetic_session_id();
        rec = fresh_perch_record(perch);
        return RecordWrite::Write;
    });
    // An unreadable record stays as it is; the wrapper rewrites what it needs when it listens.
    if (!written && written.kind() != ErrorKind::Corrupt) return written;
    // A cold start: state left by an earlier wrapper's hand-over must not be taken up.
    std::error_code ec;
    fs::remove(perch_dir(psyche) / WRAPPER_STATE_FILE, ec);
    return mark_ready(psyche);
}

void relocate_log_file(const fs::path& source, const fs::path& dest_dir, const std::string& name) {
    std::error_code ec;
    if (!fs::exists(source, ec)) return;
    const auto size = fs::file_size(source, ec);
    if (ec || size == 0) return;
    auto bytes = read_file_bytes(source);
    if (!bytes) return;
    (void)platform::create_private_dirs(dest_dir);
    if (!is_safe_component(name)) return;
    if (!atomic_write_string(dest_dir / platform::u8path(name), *bytes)) return;
    // Emptied in place, never removed: the wrapper may still hold it open for appending.
    (void)platform::touch_private_file(source, platform::MarkerContents::Empty);
}

}  // namespace zarn
