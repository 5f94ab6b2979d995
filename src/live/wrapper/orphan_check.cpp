// The wrapper's turn-by-turn question whether Self is still there; the pieces it uses (which files
// say Self runs, the forced echo commune) live in orphan.cpp and know nothing of the wrapper.

#include "live/wrapper/orphan_check.h"

#include <system_error>
#include <variant>

#include "common/home/zarnery.h"
#include "common/live/self_signoff.h"
#include "common/session/perch_common.h"
#include "live/wrapper/log_format.h"
#include "live/wrapper/orphan.h"
#include "platform/clock.h"

namespace zarn {

bool check_orphan(const OrphanWatch& watch) {
    const auto alive = [&watch](std::uint32_t pid) { return watch.processes.process_alive(pid); };
    if (self_alive(watch.self_id, alive)) return false;

    const auto uuid = read_self_session_uuid_from_info(watch.self_id);
    // The id goes onto a command line, so only a session id of the expected shape is used.
    if (uuid && is_session_id_shape(*uuid)) {
        watch.log("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)");
        const auto outcome = watch.processes.orphan_fire(
            watch.exe, build_orphan_fire_args(*uuid, watch.self_id, watch.psyche_id));
        if (const auto* c = std::get_if<OrphanCaptured>(&outcome)) {
            watch.log(log_text("[ECHO-FIRE] orphan-path: exit={} stdout_bytes={} stderr_bytes={}",
                               c->exit_code, c->stdout_bytes, c->stderr_bytes));
        } else {
            watch.log(log_text("[ECHO-FIRE] orphan-path: spawn FAILED: {}",
                               std::get<OrphanSpawnFailed>(outcome).error));
        }
    } else {
        watch.log("[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune");
    }

    watch.log(
        "Self parent session is gone (orphan detected via parent_pid), triggering INIT_SIGNOFF");
    const auto envelope = compose_init_signoff_payload(rfc3339_local(now_unix()), std::nullopt);
    std::error_code ec;
    if (std::filesystem::exists(ready_file(watch.psyche_id), ec)) {
        try {
            watch.messaging.deliver(watch.psyche_id, "", envelope);
        } catch (...) {
            // A failed delivery must not keep the wrapper from ending; the spool is its fallback.
        }
    }
    watch.clock.sleep(ORPHAN_GRACE);

    // Read afresh: a restarting Self may have rewritten its files during the grace.
    const bool still_gone = !self_alive(watch.self_id, alive);
    watch.log(still_gone
                  ? "Self parent confirmed gone after grace period, proceeding with INIT_SIGNOFF"
                  : "Self parent recovered during grace period, continuing normally");
    return classify_orphan_return(still_gone);
}

}  // namespace zarn
