#pragma once
// When a file came into being, read from its metadata alone (the file is never opened).
// std::filesystem offers no creation time, and its file clock differs between standard
// libraries, so the operating system is asked directly.

#include <cstdint>
#include <filesystem>

#include "util/result.h"

namespace zarn::platform {

// An instant as whole seconds and nanoseconds since the Unix epoch.
struct FileInstant {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
};

struct FileBirth {
    FileInstant time;
    // False where the file system keeps no creation time: `time` is then the last
    // modification, the closest stand-in there is.
    bool is_creation = true;
};

// NotFound when the file (or a folder on its way) does not exist, Io for other failures.
Result<FileBirth> file_birth_time(const std::filesystem::path& p);

}  // namespace zarn::platform
