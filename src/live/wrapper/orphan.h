#pragma once
// Noticing that Self is gone: which files say Self still runs, the echo commune that gives Psyche
// a brief of Self's last stretch of work, and the outcome of that commune (numbers only: the
// child's output is Self's transcript digest and never belongs in the wrapper's log).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace zarn {

// How long a Self that looks gone has to come back before the wrapper ends.
inline constexpr std::chrono::seconds ORPHAN_GRACE{5};

struct OrphanCaptured {
    std::int32_t exit_code = -1;
    std::uint64_t stdout_bytes = 0;
    std::uint64_t stderr_bytes = 0;
    bool operator==(const OrphanCaptured&) const = default;
};

struct OrphanSpawnFailed {
    std::string error;
    bool operator==(const OrphanSpawnFailed&) const = default;
};

using DispatchOutcome = std::variant<OrphanCaptured, OrphanSpawnFailed>;

std::string describe(const DispatchOutcome& outcome);
std::ostream& operator<<(std::ostream& out, const DispatchOutcome& outcome);

// Self's session id from its record: nothing for a missing, unreadable or malformed record and
// for an empty id. Writes and logs nothing.
std::optional<std::string> read_self_session_uuid_from_info(const std::string& self_id);

// The forced echo commune's command line; never "--forward-to-self", since a gone Self has no
// inbox to forward to. "--" keeps every value a positional, whatever it begins with.
std::vector<std::string> build_orphan_fire_args(const std::string& session_uuid,
                                                const std::string& self_id,
                                                const std::string& psyche_id);

// Runs `program` once with the wrapper's own environment and waits for it, however long it takes.
DispatchOutcome dispatch_orphan_fire(const std::filesystem::path& program,
                                     const std::vector<std::string>& args);

// The one place where the check's answer is settled.
bool classify_orphan_return(bool still_gone);

// Self is alive unless its perch lost `ready`, or its record names a process that is gone: the
// Claude process when the record has one, judged by recorded_client (gone too when a younger
// process holds its pid; a live one it cannot tell counts as Self), and the listener is then not
// asked; else the listener, through `alive`. A record without a numeric pid (unreadable, "BUSY")
// counts as alive.
bool self_alive(const std::string& self_id, const std::function<bool(std::uint32_t)>& alive);

}  // namespace zarn
