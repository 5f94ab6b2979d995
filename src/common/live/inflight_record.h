#pragma once
// The one message a psyche's wrapper holds between taking it from Psyche's perch and seeing
// Psyche answer it. The inner poll writes it before it lets go of the message (settles the
// stored row, or closes the sender's connection, which tells the sender it was delivered), and
// the wrapper removes it once the answer's markers were acted on. Until then it is the only
// copy, so every write of it reaches the disk, folder included, before the call returns.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zarn {

// Among the perch's markers, not in `inbox`, which a soft stop empties.
inline constexpr std::string_view INFLIGHT_FILE = ".psyche-inflight.json";
// Where a file that cannot be read as ours goes (replacing an earlier one): kept for a look,
// never offered.
inline constexpr std::string_view INFLIGHT_ASIDE_FILE = ".psyche-inflight.malformed.json";
inline constexpr std::uint32_t MAX_INFLIGHT_TRIES = 3;
// The largest file written or read. A message too large for it is offered without being kept.
inline constexpr std::size_t MAX_INFLIGHT_FILE_BYTES = 64u * 1024u * 1024u;
// Lowers the bound on what is written (never on what is read), so that the tests need not
// build messages of 64 MiB.
inline constexpr const char* INFLIGHT_BOUND_TEST_ENV = "ZARN_TEST_INFLIGHT_MAX_BYTES";

struct InflightMessage {
    // The message as the inner poll printed it.
    std::string message;
    // The turns that have offered it, the one about to call the client included.
    std::uint32_t tries = 0;

    std::string to_json() const;
    // Both keys exactly once (unknown ones skipped), `tries` from 1 to MAX_INFLIGHT_TRIES, and a
    // message that is not blank; Corrupt otherwise.
    static Result<InflightMessage> from_json(std::string_view text);
};

// The largest record written: MAX_INFLIGHT_FILE_BYTES, or less under the test seam.
std::size_t inflight_write_bound();

// What a write left undone after the record stood in its place: the folder's sync, the removal
// of its temporary name. The record holds the message all the same (a file system that refuses
// to sync folders does so at every write), so neither fails the write; the caller says it.
struct InflightPlaced {
    // Empty when nothing was left undone.
    std::string unfinished;
};

// How the folder is synced once the record stands; the tests give one that fails.
using FolderSync = Status (*)(const std::filesystem::path& dir);

// The record at `file`, replacing whatever is there: a temporary file beside it, synced, renamed
// over it, and the folder synced. Invalid when the record would pass inflight_write_bound().
Result<InflightPlaced> write_inflight(const std::filesystem::path& file,
                                      const InflightMessage& kept);

// The inner poll's hold on the message it is about to print: the record with one try (the offer
// its wrapper makes next), written as above but never over a record already there, which is a
// message still waiting for its answer. Refused then, and nothing is changed.
Result<InflightPlaced> hold_inflight(const std::filesystem::path& file, std::string_view message);
Result<InflightPlaced> hold_inflight(const std::filesystem::path& file, std::string_view message,
                                     FolderSync sync);

// Removes the temporary files of writers that were ended between writing one and giving it the
// record's name: one whose writer (the pid in its name) is gone and that was written at least
// INFLIGHT_TEMP_GRACE ago. A live writer's is never touched, and the grace keeps a new process
// that got a dead writer's pid from losing the one it is writing.
void remove_stale_inflight_temporaries(const std::filesystem::path& folder);
inline constexpr std::chrono::seconds INFLIGHT_TEMP_GRACE{60};

// NotFound without a file; Corrupt for one past the size bound, not UTF-8, or not the record;
// Io when it cannot be read (a FIFO or a folder in its place among them).
Result<InflightMessage> read_inflight_record(const std::filesystem::path& file);

}  // namespace zarn
