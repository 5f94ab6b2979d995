// The excerpt file of an echo commune and how its source is reported.
#include <filesystem>
#include <system_error>

#include "common/home/zarnery.h"
#include "platform/fs.h"
#include "zarn/echo_commune.h"

namespace zarn::echo_commune {

std::string_view excerpt_source_name(ExcerptSource source) {
    switch (source) {
        case ExcerptSource::Ok:
            return "Ok";
        case ExcerptSource::Missing:
            return "Missing";
        case ExcerptSource::IoErr:
            return "IoErr";
    }
    return "IoErr";
}

Result<std::filesystem::path> reserve_excerpt_file(std::int64_t epoch) {
    // A few hundred runs would have to start in the same second to use up the names tried.
    constexpr int ATTEMPTS = 256;
    Error last = make_error(ErrorKind::Io, "no free excerpt name");
    for (int i = 0; i < ATTEMPTS; ++i) {
        const auto path = echo_input_path(epoch + i);
        auto made = platform::write_new_private_file(path, "");
        if (made) return path;
        last = made.error();
        std::error_code ec;
        // Only a name that is taken is worth another try; any other failure repeats.
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) break;
    }
    return last;
}

}  // namespace zarn::echo_commune
