#include "common/session/perch_shutdown.h"

#include "common/home/zarnery.h"
#include "common/messaging/registry.h"
#include "common/session/perch_discovery.h"
#include "common/session/recorded_start.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/socket_address.h"
#include "platform/trace.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// Whether the system says `pid` holds the socket `id`'s registry row names. Unknown where there
// is no usable row or the system cannot tell.
platform::ListenerHolder holds_registered_socket(const std::string& id, std::uint32_t pid) {
    auto row = lookup_registration(id, zarnery_dir());
    if (!row) return platform::ListenerHolder::Unknown;
    auto address = parse_socket_address(row->address);
    if (!address || !is_loopback(*address)) return platform::ListenerHolder::Unknown;
    return platform::listening_socket_holder(*address, pid);
}

}  // namespace

bool recorded_listener_runs(const fs::path& perch_folder, const std::optional<std::string>& id,
                            std::uint32_t pid) {
    const auto started = platform::process_start_time(pid);
    return started && is_recorded_listener(perch_folder, id, pid, *started);
}

bool is_recorded_listener(const fs::path& perch_folder, const std::optional<std::string>& id,
                          std::uint32_t pid, std::uint64_t started) {
    if (id && holds_registered_socket(*id, pid) == platform::ListenerHolder::Held) return true;
    return recorded_start(perch_folder, pid) == started;
}

ListenerEnd end_recorded_listener(const fs::path& perch_folder,
                                  const std::optional<std::string>& id, std::uint32_t pid) {
    // Read before anything is judged, and handed to the ending: a process that holds the pid
    // later, however soon, reads another start time and is never signalled.
    const auto started = platform::process_start_time(pid);
    if (!started) return ListenerEnd::AlreadyGone;
    if (!is_recorded_listener(perch_folder, id, pid, *started)) {
        trace::line("[STOP] process " + std::to_string(pid) +
                    " is not the listener its perch recorded; left running");
        return ListenerEnd::AlreadyGone;
    }
    switch (platform::end_process_ordered(pid, LISTENER_GRACE, started)) {
        case platform::EndOutcome::Exited:
        case platform::EndOutcome::Killed:
            // A listener that ended in order has removed its row already; one ended by force
            // could not.
            if (id) drop_registration(*id, pid);
            return ListenerEnd::Ended;
        case platform::EndOutcome::Refused:
            break;
    }
    // The guard refuses pid 0, ourselves, our parent and anything that is not this tool.
    return ListenerEnd::AlreadyGone;
}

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
        result.listener = end_recorded_listener(perch_dir(id), id, *pid);
    }
    // After the listener is gone, so that it never sees its perch half taken apart.
    soft_stop_perch(perch_dir(id));
    return result;
}

}  // namespace zarn
