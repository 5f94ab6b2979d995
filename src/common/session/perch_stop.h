#pragma once
// Taking a perch out of service: its recorded listener is asked to end in order (so it
// unregisters, keeps what it had queued and marks its record), and the perch is soft-stopped
// with its record and spool kept. `stop` uses it, and so can any later command that stops a
// listener.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/home/perch_record.h"

namespace zarn {

// How long a listener gets to end on its own before it is ended by force.
inline constexpr std::chrono::milliseconds LISTENER_GRACE{2000};

enum class ListenerEnd {
    NoProcess,    // the record names no process
    Ended,        // the recorded listener was ended (in order where the system allows it)
    Refused,      // the recorded pid runs but is not a listener of ours (or is the caller)
    AlreadyGone,  // the recorded pid no longer runs
};

struct PerchStop {
    std::optional<std::uint32_t> pid;  // the recorded process, when the record names one
    ListenerEnd listener = ListenerEnd::NoProcess;
};

// Ends the listener that `info` records for `id`, then soft-stops the perch. The caller has
// checked `id` with the id rule.
PerchStop stop_perch(const std::string& id, const InfoJson& info);

// Removes `id`'s registry row, but only while it still names `ended`: a newer listener that
// registered the same id meanwhile keeps its row.
void drop_registration(const std::string& id, std::uint32_t ended);

}  // namespace zarn
