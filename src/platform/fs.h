#pragma once
// File-system operations whose Windows and POSIX forms differ.
//
// The tool's own files (everything in its home) are never written through a symbolic link. Only
// the tool makes names there, so a link in one's place was put there by something else, and
// following it writes wherever it leads: run as root, over a device node. One rule holds for
// every writer: the write lands on the name itself, never on what a link there names. A file
// written whole is a new file renamed over the name (replace_file), and a rename replaces a link
// rather than following it, so the write still succeeds and the link is gone. A file used where
// it lies (a marker, a file appended to, a lock, a database) cannot be swapped that way without
// losing what it holds or what another process holds open on it, so it is opened without
// following a link, and a link there is refused with an error naming it and left for the user.
// Files that are the user's own (the environment file Claude Code names, settings.json) may be
// links the user made on purpose, and only they are written where the link leads.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zarn::platform {

// A path from UTF-8 text, and back. Never build a path from a narrow string elsewhere: mingw
// reads narrow strings in the ANSI code page.
std::filesystem::path u8path(const std::string& utf8);
// Invalid sequences (an unpaired surrogate, bytes that are not UTF-8) become U+FFFD.
std::string path_to_utf8(const std::filesystem::path& p);

// Moves `from` over `to`, replacing it. A link at `to` is replaced itself, never followed. On
// Windows a reader holding the target open can make the replace fail for a moment, so it is
// retried briefly.
Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` over `to` where `to` may be a running program. POSIX replaces the name and the
// running image lives on. Windows refuses to overwrite a running image but lets it be renamed,
// so the old file is first moved aside under `aside` (a unique name the caller picks), then the
// new one moved in; when that fails the old file is moved back. The aside file stays behind
// until nothing runs from it.
Status replace_running_file(const std::filesystem::path& from, const std::filesystem::path& to,
                            const std::filesystem::path& aside);

// Reads a whole file. On Windows it is opened with every sharing right, so a writer that
// replaces it by a rename at the same moment is never blocked by this reader. Use it for every
// file another process may replace. Anything but a regular file (a FIFO or a device planted in
// its place) is refused without waiting on it, unless the user named the file on purpose (a
// message given through a pipe). NotFound when it does not exist, Io for other failures.
enum class FileSource { OursOnDisk, NamedByUser };
Result<std::string> read_file(const std::filesystem::path& p,
                              FileSource source = FileSource::OursOnDisk);

// Creates a folder and its missing parents. On POSIX each folder made here is the user's alone
// (0700); folders already there are left as they are. Io when the path is not a folder after.
Status create_private_dirs(const std::filesystem::path& dir);

// Creates `p`, which must not exist yet (a link is not followed), holding `contents`; on POSIX
// readable and writable by the user alone (0600). `Synced` returns only once the contents are
// on the disk: a file that is the only copy of a message must outlive a crash of the system.
enum class Durability { Buffered, Synced };
Status write_new_private_file(const std::filesystem::path& p, std::string_view contents,
                              Durability durability = Durability::Buffered);

// Copies the regular file `from` to `to`, which must not exist yet (a link is not followed): on
// POSIX readable and writable by the user alone, with the execute bits `from` has (a copied
// program stays runnable). Anything but a regular file at `from` is refused without waiting on
// it. `Synced` returns only once the copy is on the disk, so a rename of it over another file
// can never leave a name for a file that a crash of the system emptied. On failure nothing is
// left at `to`.
Status copy_to_new_private_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                Durability durability = Durability::Buffered);

// Puts the names in `dir` (a file just created or renamed there) on the disk. A synced file is
// not found again after a crash of the system until the folder holding its name is synced too.
// Windows journals a rename with the folder, so there is nothing to do there.
Status sync_folder(const std::filesystem::path& dir);

// Moves `from` to `to` only when nothing is at `to` (a link there counts): Refused when
// something is, and then `from` stays where it is. The check and the move are one step, so two
// writers can never both think they put their file in place.
Status move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts an empty file the user alone can read (0600 on POSIX) at `p` unless something is there
// already (a link too), for a file another part of this process may have open and locked (a
// database). `p` itself is never opened: on POSIX closing any descriptor of a file drops every
// lock this process holds on it, so a file opened and closed here would free the locks another
// thread's connection holds, and a second process would then write beside it. The empty file is
// made under a name of its own and given the name `p` in one step.
Status create_private_file_if_absent(const std::filesystem::path& p);

// Creates an empty marker file the user alone can read (0600 on POSIX) unless one is there
// already, which keeps or loses its contents as asked. Emptying cuts the same file in place (it
// is never replaced), so its creation time and other links to it stay. A symbolic link at the
// path is refused, never followed, and so is anything but a regular file (Refused); never waits
// on a FIFO planted at the path.
enum class MarkerContents { Keep, Empty };
Status touch_private_file(const std::filesystem::path& p, MarkerContents existing);

// True when a symbolic link stands at `p` itself (on Windows any reparse point: a link or a
// junction), for a file the tool cannot open itself without following one (a database).
bool is_link_at(const std::filesystem::path& p);

// How many names the file at `p` has (a symbolic link is followed); 0 when it cannot be told.
// The standard library's count reads 1 for every file on Windows.
std::uint64_t hard_link_count(const std::filesystem::path& p);

// Appends `bytes` to `p` (created, readable and writable by the user alone, when missing) in
// one write the system places at the end of the file, so appends of other processes at the same
// moment land before or after it, never over it. A symbolic link at `p` is followed only for a
// file that is the user's own (the environment file Claude Code names); at one of the tool's
// own files (its logs, Psyche's context) it is refused (Refused). Anything but a regular file
// there (a folder, a FIFO, a device) is refused without waiting on it.
enum class LinkAtPath { Refuse, Follow };
Status append_to_file(const std::filesystem::path& p, std::string_view bytes, LinkAtPath link);

// Refuses a folder that someone else could change under us: on POSIX one owned by another user
// or writable by its group or by others (Refused, with the fix in the message). A missing folder
// passes. Windows folders keep the rights of the user's own profile, so nothing is refused there.
Status check_private_dir(const std::filesystem::path& dir);

// The running executable's own path (on Linux without the " (deleted)" mark that appears once
// the running file was replaced).
std::filesystem::path current_exe();

// True in the Windows build.
bool is_windows();

// The current process id.
unsigned long current_pid();

}  // namespace zarn::platform
