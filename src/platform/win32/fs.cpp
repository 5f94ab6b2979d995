#include "platform/fs.h"

#include <algorithm>

#include "platform/win32/wide.h"

namespace zarn::platform {

std::filesystem::path u8path(const std::string& utf8) {
    return std::filesystem::path(win::to_wide(utf8));
}

std::string path_to_utf8(const std::filesystem::path& p) {
    return win::to_utf8(p.native());
}

namespace {

// What an open that did not follow a reparse point found at one of our own names: nothing to say
// when it is a plain file on disk. A link or junction there is refused (fs.h says why), and so is
// a folder, a pipe or a device.
Status check_opened_plain_file(HANDLE h, const std::filesystem::path& p) {
    if (GetFileType(h) != FILE_TYPE_DISK) {
        return make_error(ErrorKind::Refused, path_to_utf8(p) + ": not a regular file");
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        return make_error(ErrorKind::Io,
                          path_to_utf8(p) + ": Windows error " + std::to_string(GetLastError()));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return make_error(ErrorKind::Refused, path_to_utf8(p) +
                                                  " is a symbolic link; the tool does not write "
                                                  "through it");
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return make_error(ErrorKind::Refused, path_to_utf8(p) + ": not a regular file");
    }
    return {};
}

}  // namespace

Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // A link at `to` is replaced itself, never what it names. A reader that has the target open
    // without FILE_SHARE_DELETE makes the replace fail for a moment; retry a few times before
    // giving up.
    DWORD err = 0;
    DWORD waited = 0;
    for (DWORD pause = 1;; pause = pause < 64 ? pause * 2 : 64) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
        err = GetLastError();
        if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || waited >= 2000) break;
        Sleep(pause);
        waited += pause;
    }
    return make_error(ErrorKind::Io, "rename " + path_to_utf8(from) + " -> " + path_to_utf8(to) +
                                         ": Windows error " + std::to_string(err));
}

Status sync_folder(const std::filesystem::path&) {
    return {};
}

Status move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when anything has the name already.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD e = GetLastError();
    const bool taken = e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS;
    return make_error(taken ? ErrorKind::Refused : ErrorKind::Io,
                      "rename " + path_to_utf8(from) + " -> " + path_to_utf8(to) +
                          ": Windows error " + std::to_string(e));
}

Result<std::string> read_file(const std::filesystem::path& p, FileSource source) {
    HANDLE h =
        CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        const bool missing = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
        return make_error(missing ? ErrorKind::NotFound : ErrorKind::Io,
                          path_to_utf8(p) + ": Windows error " + std::to_string(e));
    }
    // A pipe or a device in a file's place could hold the reader forever.
    if (source == FileSource::OursOnDisk && GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return make_error(ErrorKind::Io, path_to_utf8(p) + ": not a regular file");
    }
    std::string out;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            const DWORD e = GetLastError();
            CloseHandle(h);
            return make_error(ErrorKind::Io,
                              path_to_utf8(p) + ": Windows error " + std::to_string(e));
        }
        if (n == 0) break;
        out.append(buf, n);
    }
    CloseHandle(h);
    return out;
}

Status create_private_dirs(const std::filesystem::path& dir) {
    // The folders inherit the rights of the user's profile they are made in.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::error_code is_dir_ec;
    if (!std::filesystem::is_directory(dir, is_dir_ec)) {
        return make_error(ErrorKind::Io,
                          "cannot create " + path_to_utf8(dir) + ": " + ec.message());
    }
    return {};
}

Status write_new_private_file(const std::filesystem::path& p, std::string_view contents,
                              Durability durability) {
    // Not following a reparse point: a link at the name, even one naming nothing, is a name
    // already taken.
    HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return make_error(ErrorKind::Io, "cannot create " + path_to_utf8(p) + ": Windows error " +
                                             std::to_string(GetLastError()));
    }
    while (!contents.empty()) {
        const DWORD chunk =
            contents.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(contents.size());
        DWORD n = 0;
        if (!WriteFile(h, contents.data(), chunk, &n, nullptr)) {
            const DWORD e = GetLastError();
            CloseHandle(h);
            return make_error(ErrorKind::Io, "cannot write " + path_to_utf8(p) +
                                                 ": Windows error " + std::to_string(e));
        }
        contents.remove_prefix(n);
    }
    if (durability == Durability::Synced && !FlushFileBuffers(h)) {
        const DWORD e = GetLastError();
        CloseHandle(h);
        return make_error(ErrorKind::Io, "cannot flush " + path_to_utf8(p) + ": Windows error " +
                                             std::to_string(e));
    }
    if (!CloseHandle(h)) {
        return make_error(ErrorKind::Io, "cannot write " + path_to_utf8(p) + ": Windows error " +
                                             std::to_string(GetLastError()));
    }
    return {};
}

Status copy_to_new_private_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                Durability durability) {
    HANDLE in = CreateFileW(from.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        const bool missing = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
        return make_error(missing ? ErrorKind::NotFound : ErrorKind::Io,
                          path_to_utf8(from) + ": Windows error " + std::to_string(e));
    }
    if (GetFileType(in) != FILE_TYPE_DISK) {
        CloseHandle(in);
        return make_error(ErrorKind::Io, path_to_utf8(from) + ": not a regular file");
    }
    HANDLE out = CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        CloseHandle(in);
        return make_error(ErrorKind::Io, "cannot create " + path_to_utf8(to) + ": Windows error " +
                                             std::to_string(e));
    }
    DWORD failed = 0;
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(in, buf, sizeof buf, &n, nullptr)) {
            failed = GetLastError();
            break;
        }
        if (n == 0) break;
        DWORD written = 0;
        for (DWORD at = 0; at < n; at += written) {
            if (!WriteFile(out, buf + at, n - at, &written, nullptr) || written == 0) {
                failed = GetLastError();
                if (failed == 0) failed = ERROR_WRITE_FAULT;
                break;
            }
        }
        if (failed != 0) break;
    }
    if (failed == 0 && durability == Durability::Synced && !FlushFileBuffers(out))
        failed = GetLastError();
    if (!CloseHandle(out) && failed == 0) failed = GetLastError();
    CloseHandle(in);
    if (failed != 0) {
        DeleteFileW(to.c_str());
        return make_error(ErrorKind::Io, "cannot copy " + path_to_utf8(from) + " to " +
                                             path_to_utf8(to) + ": Windows error " +
                                             std::to_string(failed));
    }
    return {};
}

Status touch_private_file(const std::filesystem::path& p, MarkerContents existing) {
    // Opened (or created) and then cut at zero in place: the file stays the same file, so its
    // creation time and any other links to it carry on. A link at the name is opened as what it
    // is, never followed, and refused before anything is cut.
    HANDLE h =
        CreateFileW(p.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return make_error(ErrorKind::Io, "cannot create " + path_to_utf8(p) + ": Windows error " +
                                             std::to_string(GetLastError()));
    }
    if (auto plain = check_opened_plain_file(h, p); !plain) {
        CloseHandle(h);
        return plain;
    }
    if (existing == MarkerContents::Empty && !SetEndOfFile(h)) {
        const DWORD e = GetLastError();
        CloseHandle(h);
        return make_error(ErrorKind::Io, "cannot empty " + path_to_utf8(p) + ": Windows error " +
                                             std::to_string(e));
    }
    // Cutting an empty file leaves its time alone, but readers compare a marker's time with
    // the time of their own last look: a marker written again carries the time of this write.
    if (existing == MarkerContents::Empty) {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        (void)SetFileTime(h, nullptr, nullptr, &now);
    }
    CloseHandle(h);
    return {};
}

Status create_private_file_if_absent(const std::filesystem::path& p) {
    // A handle's locks are its own here, so closing this one frees nobody else's: creating the
    // file in place is enough. CREATE_NEW never opens what is there already, a link included.
    HANDLE h = CreateFileW(
        p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return {};
        return make_error(ErrorKind::Io, "cannot create " + path_to_utf8(p) + ": Windows error " +
                                             std::to_string(e));
    }
    CloseHandle(h);
    return {};
}

bool is_link_at(const std::filesystem::path& p) {
    // The attributes of the name itself: a reparse point is not followed for them.
    const DWORD attributes = GetFileAttributesW(p.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::uint64_t hard_link_count(const std::filesystem::path& p) {
    HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    return ok ? info.nNumberOfLinks : 0;
}

Status check_private_dir(const std::filesystem::path&) {
    return {};
}

std::filesystem::path current_exe() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return std::filesystem::path(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

bool is_windows() {
    return true;
}

unsigned long current_pid() {
    return GetCurrentProcessId();
}

Status replace_running_file(const std::filesystem::path& from, const std::filesystem::path& to,
                            const std::filesystem::path& aside) {
    const bool had_target = GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (had_target && !MoveFileExW(to.c_str(), aside.c_str(), 0)) {
        const DWORD err = GetLastError();
        return make_error(ErrorKind::Io, "rename " + path_to_utf8(to) + " -> " +
                                             path_to_utf8(aside) + ": Windows error " +
                                             std::to_string(err));
    }
    if (MoveFileExW(from.c_str(), to.c_str(), 0)) return {};
    const DWORD err = GetLastError();
    if (had_target) MoveFileExW(aside.c_str(), to.c_str(), 0);
    return make_error(ErrorKind::Io, "rename " + path_to_utf8(from) + " -> " + path_to_utf8(to) +
                                         ": Windows error " + std::to_string(err));
}

Status append_to_file(const std::filesystem::path& p, std::string_view bytes, LinkAtPath link) {
    // Append rights alone: the system then puts every write at the end of the file, as one step,
    // where a write after a seek to the end could land over another writer's line.
    const bool refuse_link = link == LinkAtPath::Refuse;
    HANDLE h = CreateFileW(
        p.c_str(), FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
        FILE_ATTRIBUTE_NORMAL | (refuse_link ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return make_error(ErrorKind::Io, "cannot open " + path_to_utf8(p) + ": Windows error " +
                                             std::to_string(GetLastError()));
    }
    // A pipe or a device in a file's place could hold the writer or swallow the lines.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return make_error(ErrorKind::Io,
                          "cannot append to " + path_to_utf8(p) + ": not a regular file");
    }
    if (refuse_link) {
        if (auto plain = check_opened_plain_file(h, p); !plain) {
            CloseHandle(h);
            return plain;
        }
    }
    // Our own appenders also take a lock on a byte far past any end, so they never race one
    // another even where the system emulates appends by a seek to the end (as wine does).
    OVERLAPPED far_byte{};
    far_byte.Offset = 0xFFFFFFF0u;
    far_byte.OffsetHigh = 0x7FFFFFFFu;
    const bool locked = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &far_byte) != 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr) || written == 0) {
            const DWORD e = GetLastError();
            if (locked) UnlockFileEx(h, 0, 1, 0, &far_byte);
            CloseHandle(h);
            return make_error(ErrorKind::Io, "cannot append to " + path_to_utf8(p) +
                                                 ": Windows error " + std::to_string(e));
        }
        done += written;
    }
    if (locked) UnlockFileEx(h, 0, 1, 0, &far_byte);
    CloseHandle(h);
    return {};
}

}  // namespace zarn::platform
