#pragma once
// The logs of the long-lived processes (the Spine and Touch loops, the Psyche wrapper). One runs
// for weeks, and a wrapper's log is read whole when its agent starts again, so past a limit a
// log moves aside once (to `<name>.1`, replacing an older one) and starts afresh.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zarn {

inline constexpr std::uintmax_t LOG_FILE_LIMIT = 1024 * 1024;

// Appends `line` (the caller ends it) to `log`, after moving the log aside when it is already
// larger than `limit`. Best effort: a failure is ignored, as a log must never stop its process.
void append_log_line(const std::filesystem::path& log, std::string_view line,
                     std::uintmax_t limit = LOG_FILE_LIMIT);

}  // namespace zarn
