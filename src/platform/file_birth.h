#pragma once
// When a file came into being, and when it last changed, read from its metadata alone.
// std::filesystem offers no creation or change time, and its file clock differs between
// standard libraries, so the operating system is asked directly.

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

// What tells one content of a file from a later one without reading it. The change time is the
// one its owner cannot set back: on POSIX the status change time, which every write, truncation,
// change of modes and new file under the name moves on; on Windows the change time NTFS keeps
// (the last write where the file system keeps none). A link is followed, as running it does.
struct FileStamp {
    std::uint64_t size = 0;
    FileInstant changed;
    bool operator==(const FileStamp& o) const {
        return size == o.size && changed.seconds == o.changed.seconds &&
               changed.nanos == o.changed.nanos;
    }
};

// NotFound when the file (or a folder on its way) does not exist, Io for other failures.
Result<FileStamp> file_stamp(const std::filesystem::path& p);

}  // namespace zarn::platform
