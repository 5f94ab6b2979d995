#pragma once
// Read-only looks into spools and the agents registry, for listings and health checks. They
// never create a database, never change one, and never wait on a writer: a busy or damaged
// database is reported, not waited for.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace zarn {

struct SpoolCounts {
    std::int64_t pending = 0;           // undelivered and unexpired, deferred included
    std::int64_t pending_deferred = 0;  // of those, stored for the hook path
};

// Counts of an existing spool file. NotFound when there is no spool (none is created).
Result<SpoolCounts> peek_spool_counts(const std::filesystem::path& spool_db);

// The result of SQLite's quick_check on an existing database: "ok", or its first complaint.
Result<std::string> quick_check(const std::filesystem::path& db_file);

struct RegistryRow {
    std::string id;
    std::string address;
    std::int64_t pid = 0;  // as stored; a healthy row holds a 32-bit process id
};

// Every row of the registry file. NotFound when there is no registry.
Result<std::vector<RegistryRow>> peek_registry_rows(const std::filesystem::path& registry_file);

}  // namespace zarn
