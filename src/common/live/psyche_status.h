#pragma once
// An agent's status record, `<id>.json` in the status folder: the generation Psyche currently
// runs under (commits and tags of its memory are grouped by it), its session's name and when
// that session last started.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zarn {

struct PsycheStatus {
    std::uint32_t generation = 1;
    std::string session_name;
    std::string last_started;

    // Pretty JSON, two-blank indent, keys in the order above; no final line feed.
    std::string to_json() const;
    // Each of the three keys exactly once and of its type (`generation` an integer that fits in
    // 32 bits unsigned); other keys are ignored. Anything else is Corrupt.
    static Result<PsycheStatus> from_json(std::string_view text);
};

// `<id>.json` in the status folder (created when missing). The id must be a valid agent id.
std::filesystem::path psyche_status_path(std::string_view id);

// The record, or nullopt when it is missing, unreadable or invalid in any way (and for an id
// that fails the agent-id rule).
std::optional<PsycheStatus> read_psyche_status(std::string_view id);

// The generation to version under: the record's, or 1 when the record counts as absent.
std::uint32_t psyche_generation(std::string_view id);

// Replaces the record atomically. An invalid id is refused before it becomes a path.
Status write_psyche_status(std::string_view id, const PsycheStatus& status);

}  // namespace zarn
