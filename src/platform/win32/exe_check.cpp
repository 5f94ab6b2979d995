/*
 * Decides whether a path may be run: it must exist after links are followed, be a regular file
 * that is not empty, and be owned by the current user; every failure is a Refused error that
 * carries the reason.
 */
#include "platform/exe_check.h"

#include <string>
#include <system_error>

#include "platform/win32/owner.h"

namespace zarn::platform {

namespace {

Status refused(std::string why) {
    return make_error(ErrorKind::Refused, std::move(why));
}

}  // namespace

Status check_runnable_candidate(const std::filesystem::path& p) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (!fs::exists(st)) {
        std::error_code lec;
        // status follows links, so a link to a missing target is told apart from a missing name by
        // looking at the link itself.
        if (fs::is_symlink(fs::symlink_status(p, lec))) return refused("a link to nothing");
        return refused("cannot be read: " + (ec ? ec.message() : std::string("not found")));
    }
    if (!fs::is_regular_file(st)) return refused("not a regular file");
    const auto size = fs::file_size(p, ec);
    if (ec) return refused("cannot be read: " + ec.message());
    if (size == 0) return refused("empty");
    // The file a link leads to is the one that would run, so its owner is the one that counts.
    HANDLE h =
        CreateFileW(p.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return refused("cannot be read: Windows error " + std::to_string(GetLastError()));
    }
    // The handle is closed before the result is used, so neither outcome leaves it open.
    const bool mine = win::owned_by_this_user(h);
    CloseHandle(h);
    if (!mine) return refused("owned by another user");
    return {};
}

}  // namespace zarn::platform
