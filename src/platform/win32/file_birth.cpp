#include "platform/file_birth.h"

#include "platform/fs.h"
#include "platform/win32/wide.h"

namespace zarn::platform {

namespace {

// FILETIME counts 100 ns steps since 1601-01-01; this many lie before 1970-01-01.
constexpr std::int64_t STEPS_BEFORE_UNIX_EPOCH = 116444736000000000LL;

FileInstant from_filetime(const FILETIME& ft) {
    const std::int64_t steps =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                  ft.dwLowDateTime) -
        STEPS_BEFORE_UNIX_EPOCH;
    std::int64_t seconds = steps / 10000000;
    std::int64_t rest = steps % 10000000;
    if (rest < 0) {
        rest += 10000000;
        --seconds;
    }
    return {seconds, static_cast<std::uint32_t>(rest * 100)};
}

}  // namespace

Result<FileBirth> file_birth_time(const std::filesystem::path& p) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD e = GetLastError();
        const bool missing = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ||
                             e == ERROR_INVALID_DRIVE || e == ERROR_BAD_NETPATH ||
                             e == ERROR_BAD_NET_NAME;
        return make_error(missing ? ErrorKind::NotFound : ErrorKind::Io,
                          path_to_utf8(p) + ": Windows error " + std::to_string(e));
    }
    return FileBirth{from_filetime(data.ftCreationTime), true};
}

}  // namespace zarn::platform
