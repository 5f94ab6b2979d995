#pragma once
// Whole-file reads for the small records other processes replace while we read them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.h"

namespace zarn {

// The file's bytes. A missing file is NotFound; anything but a regular file (a FIFO planted in
// its place is refused at once, never waited on) and any other failure is Io.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// The same, and the bytes must be valid UTF-8 (Corrupt otherwise).
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace zarn
