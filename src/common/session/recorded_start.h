#pragma once
// What a process of ours leaves beside its perch record whenever it writes its own pid there:
// that pid and the moment the process started, as the system counts it. Recorded pids get
// reused, even by another process of this tool, but a later process on the same pid never reads
// the same start time; so a stop can tell the recorded process from one that merely holds its
// pid now. The record's own format is fixed, hence a side file.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zarn {

// The side file in a perch folder.
std::filesystem::path recorded_start_file(const std::filesystem::path& perch_folder);

// Writes `pid` and `started` to the side file (replacing it as a whole). Best effort: a perch
// without it only loses the start-time proof.
void write_recorded_start(const std::filesystem::path& perch_folder, std::uint32_t pid,
                          std::uint64_t started);

// The same for the calling process, before it writes its own pid into the record.
void record_own_start(const std::filesystem::path& perch_folder);

// The start time the side file holds for `pid`; nullopt when the file is missing, does not read
// as written, or names another pid.
std::optional<std::uint64_t> recorded_start(const std::filesystem::path& perch_folder,
                                            std::uint32_t pid);

// The same pair in a side file the caller names, for a pid recorded outside a perch folder.
void write_start_record(const std::filesystem::path& side_file, std::uint32_t pid,
                        std::uint64_t started);
std::optional<std::uint64_t> read_start_record(const std::filesystem::path& side_file,
                                               std::uint32_t pid);

}  // namespace zarn
