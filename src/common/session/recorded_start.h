#pragma once
// What a process of ours leaves beside its perch record whenever it writes its own pid there:
// that pid and the moment the process started, as the system counts it. Recorded pids get
// reused, even by another process of this tool, but a later process on the same pid never reads
// the same start time; so a stop can tell the recorded process from one that merely holds its
// pid now. The record's own format is fixed, hence a side file.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/home/perch_record.h"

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

// The Claude Code process a record names as `parent_pid` gets the same proof, in a side file of
// its own (".parent-start", the same form): pids come round, and an ended session's record must
// not pass to a younger process that happens to hold its pid.
std::filesystem::path client_start_file(const std::filesystem::path& perch_folder);

// Called under the record's lock just before a record naming `client` as its `parent_pid` is
// written: the side file takes that process's start. Without a client, or when its start cannot
// be read, the side file goes, so that no reading of an earlier client is left to speak for it.
// A side file that already says so is not written again.
void record_client_start(const std::filesystem::path& perch_folder,
                         std::optional<std::uint32_t> client);

// What the recorded Claude Code process of a perch (`record.parent_pid`) is now.
enum class RecordedClient {
    Running,  // alive, and the very process recorded
    Gone,     // none recorded, ended, or its pid now holds a younger process
    Unknown,  // alive, but nothing tells whether it is the recorded one
};

// The one answer to "is the client this record names still that process", for every question
// that trusts a recorded `parent_pid`: which perch is a session's, whose a name is for `setup`,
// and whether Self still runs for the psyche wrapper. A process counts while it is alive and its
// start matches the side file's reading. A record of an earlier version has no reading (no side
// file, or one naming another pid): the process counts when it started no later than the
// record's `started`, read by its own zone label, plus STARTED_SLACK_SECONDS; a `started` that
// does not read that way leaves a live process Unknown. Each caller decides what Unknown means
// for its question.
RecordedClient recorded_client(const std::filesystem::path& perch_folder, const InfoJson& record);

// The firm half of recorded_client's Running: the side file holds a reading for the record's
// client, and that process is alive with that very start. Costs one small file and one process
// read, so a hook can ask it before every tool use.
bool recorded_client_proven(const std::filesystem::path& perch_folder, const InfoJson& record);

// How far a process's start on the wall clock may lie after a record's `started` and still be
// the process that record was made under: both are whole seconds, and the system derives the
// process's from its boot time, itself rounded.
inline constexpr std::int64_t STARTED_SLACK_SECONDS = 2;

}  // namespace zarn
