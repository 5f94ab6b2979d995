#pragma once
// Files in a project folder (`<project>/.claude/...`): drop files and the agent-id history. A
// cloned repository or another user of the machine can put anything there, so such a file is
// used only when it is what we would have written ourselves: opened without following a link, a
// regular file of this user, small, in a folder of this user that nobody else can write. What is
// read carries the identity of the file it came from, so that it is deleted only while the name
// still names that same, unchanged file.
//
// Every refusal is an Error whose message is the reason alone, worded to follow the file's path
// ("it is a symbolic link"), so the caller prints one line naming the file and why. NotFound (no
// such file or folder) is for the caller to pass over in silence; Refused is the rule saying no;
// Io is a failure of the system.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/lock.h"
#include "util/result.h"

namespace zarn::platform {

// The most a drop file or the history may hold.
inline constexpr std::uint64_t PROJECT_FILE_CAP = 1024 * 1024;

// Which file was read, and how it stood: device and inode on POSIX, the volume serial number and
// file index on Windows; its size and last modification time (in the system's own units).
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct ProjectFile {
    std::string bytes;
    FileIdentity identity;
    std::int64_t modified_unix = 0;  // whole Unix seconds, floored
};

// The folder a project file lives in: Refused when it is a link, not a folder, owned by another
// user, or (on POSIX) writable by others. Windows has no such mode bits, and the
// folders a user makes there commonly carry wide inherited rights, so only the link and the
// owner count there; the owner is this user when it is the SID of the process token's user or
// the token's default owner (an elevated administrator's files belong to the Administrators
// group). NotFound when it does not exist.
Status check_project_folder(const std::filesystem::path& dir);

// Reads `file` under the rules above, its folder (the path's parent, the current folder when it
// has none) checked first. A file larger than `cap` bytes is refused unread. A refused folder
// holding no such file at all is NotFound: there is nothing to pass over.
Result<ProjectFile> read_project_file(const std::filesystem::path& file,
                                      std::uint64_t cap = PROJECT_FILE_CAP);

// The same checks without reading: what a reader would meet now. For a look that only announces
// the file and leaves the reading to someone else.
Result<FileIdentity> inspect_project_file(const std::filesystem::path& file,
                                          std::uint64_t cap = PROJECT_FILE_CAP);

// Deletes `file` only while it is still the file `read` came from, unchanged (same identity,
// size and modification time) and its folder still passes. Refused ("it changed since it was
// read") otherwise; NotFound when it is gone.
Status remove_project_file(const std::filesystem::path& file, const FileIdentity& read);

// Replaces `file` with `contents` through a new temporary file in the same folder and a rename,
// which replaces the name itself: a link in its place is never written through. The folder must
// pass and exist; a file already there must be a regular file of this user within the cap (a
// link, another user's file, a larger file or anything else is Refused and left as it is).
Status write_project_file(const std::filesystem::path& file, std::string_view contents);

// Takes the exclusive lock on `lock_file`, a side file in a project folder that stays in place
// beside the file it guards, waiting up to `wait` (Timeout when it stayed held). The folder must
// pass and exist; the side file is created when missing (the user's alone) and opened without
// following a link: a link, another user's file, a file over the cap or anything but a regular
// file is Refused.
Result<FileLock> lock_project_file(const std::filesystem::path& lock_file,
                                   std::chrono::milliseconds wait);

}  // namespace zarn::platform
