#pragma once
// The one message a psyche's wrapper holds between taking it from Psyche's perch and seeing
// Psyche answer it. The inner poll writes it before it lets go of the message (settles the
// stored row, or closes the sender's connection, which tells the sender it was delivered), and
// the wrapper removes it once the answer's markers were acted on. Until then it is the only
// copy, so every write of it reaches the disk, folder included, before the call returns.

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

// The record at `file`, replacing whatever is there: a temporary file beside it, synced, renamed
// over it, and the folder synced. Invalid when the record would pass MAX_INFLIGHT_FILE_BYTES.
Status write_inflight(const std::filesystem::path& file, const InflightMessage& kept);

// The inner poll's hold on the message it is about to print: the record with one try (the offer
// its wrapper makes next), written as above but never over a record already there, which is a
// message still waiting for its answer. Refused then, and nothing is changed.
Status hold_inflight(const std::filesystem::path& file, std::string_view message);

// NotFound without a file; Corrupt for one past the size bound, not UTF-8, or not the record;
// Io when it cannot be read (a FIFO or a folder in its place among them).
Result<InflightMessage> read_inflight_record(const std::filesystem::path& file);

}  // namespace zarn
