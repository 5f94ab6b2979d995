#pragma once
// The agents registry: `.registry` in the zarnery folder, one row per listening perch with the
// loopback address its listener accepts on and the listener's process id. Lookups never fail:
// every error reads as "not registered", so a sender falls back to the spool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "common/messaging/sqlite.h"

namespace zarn {

struct Registration {
    std::string address;
    std::uint32_t pid = 0;
};

Result<sqlite::Connection> open_registry(const std::filesystem::path& dir);

// Records `address` with the current process id and time, replacing any row of the same id.
Status register_agent(std::string_view id, std::string_view address, const std::filesystem::path& dir);

std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& dir);
std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& dir);
// Address and pid read together, so a later conditional removal names the row that was seen.
std::optional<Registration> lookup_registration(std::string_view id, const std::filesystem::path& dir);

Status unregister_agent(std::string_view id, const std::filesystem::path& dir);
// Removes the row only while it still names `seen`: a newer listener that registered the same id
// in the meantime keeps its row.
Status unregister_agent_if(std::string_view id, const Registration& seen,
                           const std::filesystem::path& dir);

}  // namespace zarn
