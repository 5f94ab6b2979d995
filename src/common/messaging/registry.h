#pragma once
// The agents registry: `.registry` in the zarnery folder, one row per listening perch with the
// loopback address its listener accepts on and the listener's process id. Lookups never fail:
// every error reads as "not registered", so a sender falls back to the spool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/messaging/sqlite.h"
#include "util/result.h"

namespace zarn {

struct Registration {
    std::string address;
    std::uint32_t pid = 0;
};

Result<sqlite::Connection> open_registry(const std::filesystem::path& dir);
// The WAL size, in pages, at which a registry write copies the WAL back into the database.
inline constexpr int REGISTRY_CHECKPOINT_PAGES = 64;

// Records `address` with the current process id and time, replacing any row of the same id.
Status register_agent(std::string_view id, std::string_view address,
                      const std::filesystem::path& dir);

std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& dir);
std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& dir);
// Address and pid read together, so a later conditional removal names the row that was seen.
std::optional<Registration> lookup_registration(std::string_view id,
                                                const std::filesystem::path& dir);

// A connection that has read the registry once and is kept open. While any connection is open,
// the registry's shared-memory index of its WAL stays valid, and each sender's lookup finds it
// ready; with none open, every lookup rebuilds it (truncating and regrowing the index file and
// reading the whole WAL) under an exclusive lock that concurrent senders queue behind. Holds no
// transaction between calls, so it never stands in a writer's or a checkpoint's way.
// nullopt when the registry cannot be read.
std::optional<sqlite::Connection> keep_registry_index(const std::filesystem::path& dir);

// One row of the registry as stored. Other versions and damaged files may hold a pid that is
// text, a real number or out of range, so the row is named by its rowid and its values in
// SQLite's quoted form, never by a number read from them.
struct RegistryRow {
    std::int64_t rowid = 0;
    std::string id;
    std::string address;
    std::string pid_stored;            // the pid in SQLite's quoted form: 42, 'x', 4.5
    std::optional<std::uint32_t> pid;  // only for an integer that can be a process id
    std::string stored_id;             // id and address in quoted form, to match the row again
    std::string stored_address;
};

// Every row of the `.registry` in `dir`, by id. NotFound when there is no registry (none is
// created); never waits on a writer (Timeout instead).
Result<std::vector<RegistryRow>> read_registry_rows(const std::filesystem::path& dir);

// Removes exactly the row that was read, while it still holds what was read: true only when
// that row is gone afterwards.
Result<bool> remove_registry_row(const RegistryRow& seen, const std::filesystem::path& dir);

Status unregister_agent(std::string_view id, const std::filesystem::path& dir);
// Removes the row only while it still names `seen`: a newer listener that registered the same id
// in the meantime keeps its row.
Status unregister_agent_if(std::string_view id, const Registration& seen,
                           const std::filesystem::path& dir);

}  // namespace zarn
