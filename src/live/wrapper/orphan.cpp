#include "live/wrapper/orphan.h"

#include <sstream>
#include <system_error>

#include "live/wrapper/log_format.h"

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/live/signoff.h"
#include "common/process/spawn.h"
#include "common/session/perch_common.h"
#include "live/wrapper/echo_fire.h"
#include "live/wrapper/state.h"
#include "platform/clock.h"

namespace zarn {

namespace {

bool has_ready(const std::string& id) {
    std::error_code ec;
    return std::filesystem::exists(ready_file(id), ec);
}

}  // namespace

std::string describe(const DispatchOutcome& outcome) {
    if (const auto* c = std::get_if<OrphanCaptured>(&outcome)) {
        return log_text("Captured(exit={} stdout_bytes={} stderr_bytes={})", c->exit_code,
                        c->stdout_bytes, c->stderr_bytes);
    }
    return "SpawnFailed(" + std::get<OrphanSpawnFailed>(outcome).error + ")";
}

std::ostream& operator<<(std::ostream& out, const DispatchOutcome& outcome) {
    return out << describe(outcome);
}

std::optional<std::string> read_self_session_uuid_from_info(const std::string& self_id) {
    auto info = read_info_json(info_file(self_id));
    if (!info || info->session_id.empty()) return std::nullopt;
    return std::move(info->session_id);
}

std::vector<std::string> build_orphan_fire_args(const std::string& session_uuid,
                                                const std::string& self_id,
                                                const std::string& psyche_id) {
    return build_inner_argv(session_uuid, self_id, psyche_id, /*force=*/true,
                            /*forward_to_self=*/false);
}

DispatchOutcome dispatch_orphan_fire(const std::filesystem::path& program,
                                     const std::vector<std::string>& args) {
    // An empty list: the child keeps the wrapper's environment, and with it the same home.
    auto ran = spawn_capture_no_inherit(program, args, {});
    if (!ran) return OrphanSpawnFailed{ran.error().message};
    return OrphanCaptured{ran->exit_code, ran->out.size(), ran->err.size()};
}

bool classify_orphan_return(bool still_gone) { return still_gone; }

bool self_alive(const std::string& self_id, const std::function<bool(std::uint32_t)>& alive) {
    if (!has_ready(self_id)) return false;
    const auto perch = perch_dir(self_id);
    if (auto parent = get_parent_pid_from_info(perch)) return alive(*parent);
    if (auto pid = get_pid_from_info(perch)) return alive(*pid);
    return true;
}

bool WrapperState::check_orphan() {
    if (self_alive(self_id, ports_.process_alive)) return false;

    const auto uuid = read_self_session_uuid_from_info(self_id);
    // The id goes onto a command line, so only a session id of the expected shape is used.
    if (uuid && is_session_id_shape(*uuid)) {
        log("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)");
        const auto outcome = ports_.orphan_fire(exe, build_orphan_fire_args(*uuid, self_id, psyche_id));
        if (const auto* c = std::get_if<OrphanCaptured>(&outcome)) {
            log(log_text("[ECHO-FIRE] orphan-path: exit={} stdout_bytes={} stderr_bytes={}",
                         c->exit_code, c->stdout_bytes, c->stderr_bytes));
        } else {
            log(log_text("[ECHO-FIRE] orphan-path: spawn FAILED: {}",
                         std::get<OrphanSpawnFailed>(outcome).error));
        }
    } else {
        log("[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune");
    }

    log("Self parent session is gone (orphan detected via parent_pid), triggering INIT_SIGNOFF");
    const auto envelope = compose_init_signoff_payload(rfc3339_local(now_unix()), std::nullopt);
    if (ready()) {
        try {
            ports_.deliver(psyche_id, "", envelope);
        } catch (...) {
            // A failed delivery must not keep the wrapper from ending; the spool is its fallback.
        }
    }
    ports_.sleep(ORPHAN_GRACE);

    // Read afresh: a restarting Self may have rewritten its files during the grace.
    const bool still_gone = !self_alive(self_id, ports_.process_alive);
    log(still_gone ? "Self parent confirmed gone after grace period, proceeding with INIT_SIGNOFF"
                   : "Self parent recovered during grace period, continuing normally");
    return classify_orphan_return(still_gone);
}

}  // namespace zarn
