/*
 * Reads file times. file_birth_time asks statx for the creation time and falls back to the
 * modification time, with is_creation false, when none is reported. file_stamp returns the size
 * and the status-change time. A missing path gives NotFound and other failures give Io.
 */
#include "platform/file_birth.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace zarn::platform {

Result<FileBirth> file_birth_time(const std::filesystem::path& p) {
    struct statx sx {};
    if (::statx(AT_FDCWD, p.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &sx) != 0) {
        const int e = errno;
        return make_error(e == ENOENT || e == ENOTDIR ? ErrorKind::NotFound : ErrorKind::Io,
                          p.string() + ": " + std::strerror(e));
    }
    FileBirth birth;
    // stx_mask says which fields the kernel filled; STATX_BTIME is absent where the file system
    // keeps no creation time.
    if (sx.stx_mask & STATX_BTIME) {
        birth.time = {sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
    } else {
        birth.time = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
        birth.is_creation = false;
    }
    return birth;
}

Result<FileStamp> file_stamp(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        const int e = errno;
        return make_error(e == ENOENT || e == ENOTDIR ? ErrorKind::NotFound : ErrorKind::Io,
                          p.string() + ": " + std::strerror(e));
    }
    FileStamp stamp;
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    stamp.changed = {static_cast<std::int64_t>(st.st_ctim.tv_sec),
                     static_cast<std::uint32_t>(st.st_ctim.tv_nsec)};
    return stamp;
}

}  // namespace zarn::platform
