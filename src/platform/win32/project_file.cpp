/*
 * Checks, reads, writes, removes and locks small project files, refusing any folder or file that
 * is a link or junction, of the wrong kind, or owned by another user. Every public operation first
 * checks the file's folder, then opens the entry itself without following reparse points and
 * checks what that handle refers to, so the object checked is the object used.
 * inspect_project_file and read_project_file return a FileIdentity that remove_project_file
 * compares on the handle it deletes through. Writes go to a uniquely named temporary file in the
 * same folder, which replace_file moves over the target.
 */
#include "platform/project_file.h"

#include <atomic>
#include <memory>
#include <optional>

#include "platform/fs.h"
#include "platform/win32/lock_handle.h"
#include "platform/win32/owner.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace zarn::platform {
namespace {

namespace fs = std::filesystem;

using win::UniqueHandle;

Error refused_file(std::string reason) {
    return make_error(ErrorKind::Refused, std::move(reason));
}

// A missing file or folder becomes NotFound so callers can tell absence apart; any other code
// becomes Io with its number, e.g. error 5 for "it" reads "cannot use it: Windows error 5".
Error system_error(std::string_view what, DWORD e) {
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
        return make_error(ErrorKind::NotFound, std::string(what) + " does not exist");
    }
    return make_error(ErrorKind::Io,
                      "cannot use " + std::string(what) + ": Windows error " + std::to_string(e));
}

// Opens the entry itself: a link or junction is opened as what it is, never followed.
UniqueHandle open_entry(const fs::path& p, DWORD access) {
    // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a folder as well, which
    // check_project_folder needs; the full share mode keeps this open from blocking other readers,
    // writers or deleters.
    return UniqueHandle(CreateFileW(
        p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
    // Volume serial and file index name the file; size and write time are kept so a file changed
    // in place stops matching once either moves. modified stays raw ticks since 1601.
    FileIdentity id;
    id.volume = info.dwVolumeSerialNumber;
    id.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    id.modified = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
        info.ftLastWriteTime.dwLowDateTime);
    return id;
}

const fs::path& folder_of(const fs::path& file, fs::path& scratch) {
    scratch = file.parent_path();
    // A bare file name has an empty parent and is checked as the current folder; the returned
    // reference is scratch itself, valid only while the caller's scratch lives.
    if (scratch.empty()) scratch = L".";
    return scratch;
}

// What stands at an opened name, checked as a file we may use.
Result<BY_HANDLE_FILE_INFORMATION> check_file(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return system_error("it", GetLastError());
    // The reparse test comes first, so a link is refused as a link even when it points at a
    // regular file; GetFileType then refuses pipes and devices.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return refused_file("it is a symbolic link");
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        GetFileType(h) != FILE_TYPE_DISK) {
        return refused_file("it is not a regular file");
    }
    if (!win::owned_by_this_user(h)) return refused_file("it is owned by another user");
    return info;
}

}  // namespace

Status check_project_folder(const fs::path& dir) {
    const fs::path at = dir.empty() ? fs::path(L".") : dir;
    // READ_CONTROL lets the handle read its security information for the ownership test below.
    UniqueHandle h = open_entry(at, FILE_READ_ATTRIBUTES | READ_CONTROL);
    if (h.get() == INVALID_HANDLE_VALUE) return system_error("its folder", GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) {
        return system_error("its folder", GetLastError());
    }
    // A junction also carries the directory attribute, so the reparse test must run before the
    // folder test.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return refused_file("its folder is a symbolic link");
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return refused_file("its folder is not a folder");
    }
    if (!win::owned_by_this_user(h.get()))
        return refused_file("its folder is owned by another user");
    return {};
}

namespace {

Error too_large(std::uint64_t cap) {
    return refused_file("it is larger than " + std::to_string(cap) + " bytes");
}

// The file opened after its folder was checked, and checked on the open handle.
Result<UniqueHandle> open_checked(const fs::path& file, std::uint64_t cap,
                                  BY_HANDLE_FILE_INFORMATION& info) {
    fs::path scratch;
    if (auto folder = check_project_folder(folder_of(file, scratch)); !folder) {
        // A folder we would not use says nothing when it holds no such file anyway.
        const DWORD attributes = GetFileAttributesW(file.c_str());
        // Read at once, before any other call can replace the last error.
        const DWORD e = GetLastError();
        // Only a Refused folder holding no such name turns into NotFound; an Io or NotFound folder
        // error, or a refused folder whose file exists, passes on unchanged.
        if (folder.kind() == ErrorKind::Refused && attributes == INVALID_FILE_ATTRIBUTES &&
            (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)) {
            return make_error(ErrorKind::NotFound, "it does not exist");
        }
        return folder.error();
    }
    UniqueHandle h = open_entry(file, GENERIC_READ | READ_CONTROL);
    if (h.get() == INVALID_HANDLE_VALUE) return system_error("it", GetLastError());
    auto checked = check_file(h.get());
    if (!checked) return checked.error();
    info = *checked;
    // A size equal to cap is allowed; one byte more is refused.
    if (identity_of(info).size > cap) return too_large(cap);
    return h;
}

}  // namespace

Result<FileIdentity> inspect_project_file(const fs::path& file, std::uint64_t cap) {
    BY_HANDLE_FILE_INFORMATION info{};
    // The handle is opened and checked only to get the identity and closes on return; that
    // identity is what remove_project_file later compares.
    auto h = open_checked(file, cap, info);
    if (!h) return h.error();
    return identity_of(info);
}

Result<ProjectFile> read_project_file(const fs::path& file, std::uint64_t cap) {
    BY_HANDLE_FILE_INFORMATION info{};
    auto h = open_checked(file, cap, info);
    if (!h) return h.error();
    ProjectFile out;
    out.identity = identity_of(info);
    // 100-nanosecond ticks since 1601 to Unix seconds, floored.
    const std::int64_t ticks = out.identity.modified - 116444736000000000LL;
    // The negative branch rounds toward minus infinity: ticks -1 gives -((1 + 9999999) / 10000000)
    // = -1, where plain division would give 0.
    out.modified_unix = ticks >= 0 ? ticks / 10000000 : -((-ticks + 9999999) / 10000000);
    // Read in 64 KiB pieces until ReadFile reports zero bytes, the end of the file.
    char buf[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h->get(), buf, sizeof buf, &n, nullptr)) {
            return system_error("it", GetLastError());
        }
        if (n == 0) break;
        // It may have grown since it was measured.
        if (out.bytes.size() + n > cap) return too_large(cap);
        out.bytes.append(buf, n);
    }
    return out;
}

// read must be the identity from an earlier inspect or read of this same path.
Status remove_project_file(const fs::path& file, const FileIdentity& read) {
    fs::path scratch;
    if (auto folder = check_project_folder(folder_of(file, scratch)); !folder) return folder;
    // The handle that is compared is the one that deletes, so nothing can slip in between.
    UniqueHandle h = open_entry(file, DELETE | FILE_READ_ATTRIBUTES);
    if (h.get() == INVALID_HANDLE_VALUE) return system_error("it", GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) return system_error("it", GetLastError());
    // A reparse point now at the name, or any change in volume, index, size or write time, refuses
    // the delete.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || identity_of(info) != read) {
        return refused_file("it changed since it was read");
    }
    // Marks the open file for deletion; Windows removes it once every handle to it has closed.
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(h.get(), FileDispositionInfo, &gone, sizeof gone)) {
        return system_error("it", GetLastError());
    }
    return {};
}

Status write_project_file(const fs::path& file, std::string_view contents) {
    // Shared by all calls and threads, so two writes in one process never pick the same temporary
    // name.
    static std::atomic<unsigned> counter{0};
    fs::path scratch;
    const fs::path& folder = folder_of(file, scratch);
    if (auto fit = check_project_folder(folder); !fit) return fit;
    {
        // An existing target must pass the file checks and the size cap; only ERROR_FILE_NOT_FOUND
        // counts as absent, any other open failure stops the write.
        UniqueHandle h = open_entry(file, FILE_READ_ATTRIBUTES | READ_CONTROL);
        if (h.get() != INVALID_HANDLE_VALUE) {
            auto fit = check_file(h.get());
            if (!fit) return fit.error();
            if (identity_of(*fit).size > PROJECT_FILE_CAP) return too_large(PROJECT_FILE_CAP);
        } else if (const DWORD e = GetLastError(); e != ERROR_FILE_NOT_FOUND) {
            return system_error("it", e);
        }
    }
    // E.g. "notes.txt" written by pid 1234 as its first write gives "notes.txt.1234.0.tmp" beside
    // it.
    const fs::path tmp =
        folder / (file.filename().native() + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
                  std::to_wstring(counter.fetch_add(1)) + L".tmp");
    DeleteFileW(tmp.c_str());  // only a dead process that had our pid leaves this name
    if (auto w = write_new_private_file(tmp, contents); !w) return w;
    // A rename replaces the name: a link planted there since the check is replaced, not followed.
    if (auto r = replace_file(tmp, file); !r) {
        // A failed replace leaves no temporary file behind.
        DeleteFileW(tmp.c_str());
        return r;
    }
    return {};
}

Result<FileLock> lock_project_file(const fs::path& lock_file, std::chrono::milliseconds wait) {
    fs::path scratch;
    if (auto fit = check_project_folder(folder_of(lock_file, scratch)); !fit) return fit.error();
    // A link or junction at the name is opened as what it is, never followed, and refused below.
    UniqueHandle h(CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                               nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) return system_error("it", GetLastError());
    auto fit = check_file(h.get());
    if (!fit) return fit.error();
    // Ours stays empty: anything larger was put there by someone else.
    if (identity_of(*fit).size > PROJECT_FILE_CAP) return too_large(PROJECT_FILE_CAP);
    auto opened = std::make_unique<FileLock::Handle>();
    // release hands the raw handle to FileLock::Handle, so UniqueHandle no longer closes it when
    // this function returns.
    opened->h = h.release();
    return FileLock::acquire_opened(std::move(opened), lock_file, wait);
}

}  // namespace zarn::platform
