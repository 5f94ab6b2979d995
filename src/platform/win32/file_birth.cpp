/*
 * Reads a file's creation time and a stamp of size and change time on Windows, turning FILETIME
 * counts into Unix seconds and nanoseconds through from_steps. A failure whose error marks the
 * file, folder, drive or network name as missing becomes NotFound; any other failure becomes Io.
 */
#include "platform/file_birth.h"

#include "platform/fs.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace zarn::platform {

namespace {

// FILETIME counts 100 ns steps since 1601-01-01; this many lie before 1970-01-01.
constexpr std::int64_t STEPS_BEFORE_UNIX_EPOCH = 116444736000000000LL;

FileInstant from_steps(std::int64_t since_1601) {
    const std::int64_t steps = since_1601 - STEPS_BEFORE_UNIX_EPOCH;
    std::int64_t seconds = steps / 10000000;
    std::int64_t rest = steps % 10000000;
    // Division truncates toward zero, so before 1970 the remainder is negative: -5 steps gives
    // seconds 0 and rest -5, corrected to seconds -1 and rest 9999995, that is 999999500 ns.
    if (rest < 0) {
        rest += 10000000;
        --seconds;
    }
    return {seconds, static_cast<std::uint32_t>(rest * 100)};
}

FileInstant from_filetime(const FILETIME& ft) {
    return from_steps(static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime));
}

bool missing_error(DWORD e) {
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_DRIVE ||
           e == ERROR_BAD_NETPATH || e == ERROR_BAD_NET_NAME;
}

}  // namespace

Result<FileBirth> file_birth_time(const std::filesystem::path& p) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD e = GetLastError();
        return make_error(missing_error(e) ? ErrorKind::NotFound : ErrorKind::Io,
                          path_to_utf8(p) + ": Windows error " + std::to_string(e));
    }
    return FileBirth{from_filetime(data.ftCreationTime), true};
}

Result<FileStamp> file_stamp(const std::filesystem::path& p) {
    // Only the attributes are read; every sharing right, so a writer or a rename is never held up.
    win::UniqueHandle h(CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (h.get() == INVALID_HANDLE_VALUE ||
        !GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(h.get(), FileStandardInfo, &standard, sizeof standard)) {
        // The || stops at the first call that failed, so the last error is that call's code.
        const DWORD e = GetLastError();
        return make_error(missing_error(e) ? ErrorKind::NotFound : ErrorKind::Io,
                          path_to_utf8(p) + ": Windows error " + std::to_string(e));
    }
    FileStamp stamp;
    stamp.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    // A zero ChangeTime is taken as unset and the last write time stands in, so the stamp never
    // falls back to the 1601 epoch.
    const LARGE_INTEGER changed =
        basic.ChangeTime.QuadPart != 0 ? basic.ChangeTime : basic.LastWriteTime;
    stamp.changed = from_steps(changed.QuadPart);
    return stamp;
}

}  // namespace zarn::platform
