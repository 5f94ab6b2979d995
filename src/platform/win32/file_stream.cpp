/*
 * SharedFileReader opens a file for reading while leaving others free to read, write, rename or
 * delete it, and reads it in chunks. The Windows handle and the file's UTF-8 name live in Handle,
 * whose destructor closes the handle when the reader goes away.
 */
#include "platform/file_stream.h"

#include "platform/fs.h"
#include "platform/win32/wide.h"

namespace zarn::platform {

struct SharedFileReader::Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    std::string name;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

SharedFileReader::SharedFileReader(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
// A move takes the unique_ptr along, so a moved-from reader holds no Handle and must not be read
// from.
SharedFileReader::SharedFileReader(SharedFileReader&&) noexcept = default;
SharedFileReader& SharedFileReader::operator=(SharedFileReader&&) noexcept = default;
SharedFileReader::~SharedFileReader() = default;

Result<SharedFileReader> SharedFileReader::open(const std::filesystem::path& p) {
    HANDLE h =
        CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        // A missing drive or network location means the file is not there either.
        const bool missing = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ||
                             e == ERROR_INVALID_DRIVE || e == ERROR_BAD_NETPATH ||
                             e == ERROR_BAD_NET_NAME;
        return make_error(missing ? ErrorKind::NotFound : ErrorKind::Io,
                          path_to_utf8(p) + ": Windows error " + std::to_string(e));
    }
    // Wrapped before the file-type check, so the early return below closes the handle.
    auto handle = std::make_unique<Handle>();
    handle->h = h;
    handle->name = path_to_utf8(p);
    // A pipe or a device in the file's place could hold the reader forever.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        return make_error(ErrorKind::Io, handle->name + ": not a regular file");
    }
    return SharedFileReader(std::move(handle));
}

Result<std::size_t> SharedFileReader::read(char* buf, std::size_t size) {
    // ReadFile takes a DWORD count, so a request beyond 1 GiB is cut to 1 GiB and returns fewer
    // bytes; the caller reads again, and 0 bytes means the end of the file.
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD n = 0;
    if (!ReadFile(h_->h, buf, chunk, &n, nullptr)) {
        return make_error(ErrorKind::Io,
                          h_->name + ": Windows error " + std::to_string(GetLastError()));
    }
    return static_cast<std::size_t>(n);
}

}  // namespace zarn::platform
