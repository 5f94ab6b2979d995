/*
 * Appends one line to a log, first moving an oversized log aside; every failure is ignored.
 */
#include "common/live/log_file.h"

#include <system_error>

#include "platform/fs.h"

namespace zarn {

void append_log_line(const std::filesystem::path& log, std::string_view line,
                     std::uintmax_t limit) {
    std::error_code ec;
    // A failed file_size returns the largest uintmax_t, above any limit, so `!ec` keeps a missing
    // log from being moved.
    if (std::filesystem::file_size(log, ec) > limit && !ec) {
        std::filesystem::path aside = log;
        aside += ".1";
        std::filesystem::rename(log, aside, ec);
        (void)platform::touch_private_file(log, platform::MarkerContents::Keep);
    }
    (void)platform::append_to_file(log, line, platform::LinkAtPath::Refuse);
}

}  // namespace zarn
