#pragma once
// Shutting a perch down: its recorded listener is asked to end in order (so it unregisters,
// keeps what it had queued and marks its record), and the perch is soft-stopped with its record
// and spool kept. `stop`, `live signoff` and the session clean-up use it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/home/perch_record.h"

namespace zarn {

// How long a listener gets to end on its own before it is ended by force.
inline constexpr std::chrono::milliseconds LISTENER_GRACE{2000};

enum class ListenerEnd {
    NoProcess,    // the record names no process
    Ended,        // the recorded listener was ended (in order where the system allows it)
    AlreadyGone,  // the recorded listener no longer runs: its pid is free, or now names another
                  // process (which is left running)
};

struct PerchStop {
    std::optional<std::uint32_t> pid;  // the recorded process, when the record names one
    ListenerEnd listener = ListenerEnd::NoProcess;
};

// Ends the process `pid` that the record in `perch_folder` names, but only while it provably is
// the process that recorded itself there: it holds the listening socket the registry names for
// `id` (the system is asked who holds that address now), or it started at the moment the perch's
// side file gives for that pid. Recorded pids get reused, even by another listener of this tool,
// and a registry row left by a listener killed by force names the reused pid too, so neither the
// executable's name nor the row alone says enough. `id` is the perch's id when it passes the id
// rule (nullopt skips the socket question). Anything else reads as a listener already gone, and
// the process at that pid is left alone.
ListenerEnd end_recorded_listener(const std::filesystem::path& perch_folder,
                                  const std::optional<std::string>& id, std::uint32_t pid);

// Whether the process now at `pid`, which started at `started` (a process_start_time reading),
// is the listener the record in `perch_folder` names: it holds the socket of `id`'s registry row,
// or the perch's side file gives that start time for the pid. `id` as for end_recorded_listener.
bool is_recorded_listener(const std::filesystem::path& perch_folder,
                          const std::optional<std::string>& id, std::uint32_t pid,
                          std::uint64_t started);

// Whether the recorded listener `pid` still runs, judged as a stop judges it before ending it.
bool recorded_listener_runs(const std::filesystem::path& perch_folder,
                            const std::optional<std::string>& id, std::uint32_t pid);

// Ends the listener that `info` records for `id`, then soft-stops the perch. The caller has
// checked `id` with the id rule.
PerchStop stop_perch(const std::string& id, const InfoJson& info);

// Removes `id`'s registry row, but only while it still names `ended`: a newer listener that
// registered the same id meanwhile keeps its row.
void drop_registration(const std::string& id, std::uint32_t ended);

}  // namespace zarn
