#include "common/session/perch_stop.h"

#include "common/home/zarnery.h"
#include "common/messaging/registry.h"
#include "common/process/process_lookup.h"
#include "common/session/perch_discovery.h"
#include "platform/process.h"

namespace zarn {

void drop_registration(const std::string& id, std::uint32_t ended) {
    const fs::path dir = zarnery_dir();
    auto row = lookup_registration(id, dir);
    if (!row || row->pid != ended) return;
    (void)unregister_agent_if(id, *row, dir);
}

PerchStop stop_perch(const std::string& id, const InfoJson& info) {
    PerchStop result;
    if (auto pid = info.pid.as_numeric()) {
        result.pid = *pid;
        // The guard refuses pid 0, ourselves, our parent, and anything that is not this tool,
        // since recorded pids get reused.
        switch (platform::end_process_ordered(*pid, LISTENER_GRACE)) {
            case platform::EndOutcome::Exited:
            case platform::EndOutcome::Killed:
                result.listener = ListenerEnd::Ended;
                // A listener that ended in order has removed its row already; one ended by force
                // could not.
                drop_registration(id, *pid);
                break;
            case platform::EndOutcome::Refused:
                result.listener =
                    is_process_alive(*pid) ? ListenerEnd::Refused : ListenerEnd::AlreadyGone;
                break;
        }
    }
    // After the listener is gone, so that it never sees its perch half taken apart.
    soft_stop_perch(perch_dir(id));
    return result;
}

}  // namespace zarn
