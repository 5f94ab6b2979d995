/*
 * File system operations used by the tool: reading, creating, copying, appending and moving files,
 * and making and checking private folders. Files it creates get mode 0600 and folders 0700 before
 * the umask. Opens of the tool's own files refuse a symbolic link where asked. They also check the
 * opened descriptor's type, so a FIFO or device at the path is refused rather than waited on or
 * written. Errors carry the path and the strerror text, and errno_error maps ENOENT and ENOTDIR to
 * NotFound.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "util/utf8.h"

namespace zarn::platform {

// Paths are byte strings here, so UTF-8 text is used as it is.
std::filesystem::path u8path(const std::string& utf8) {
    return std::filesystem::path(utf8);
}

std::string path_to_utf8(const std::filesystem::path& p) {
    // Native names are raw bytes that need not be UTF-8, so they pass through utf8::lossy rather
    // than being taken as text.
    return utf8::lossy(p.native());
}

Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // rename replaces an existing `to` in one step on one file system; across file systems it
    // fails and the error is returned.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int e = errno;
        return make_error(ErrorKind::Io, "rename " + from.string() + " -> " + to.string() + ": " +
                                             std::strerror(e));
    }
    return {};
}

namespace {

// ENOENT and ENOTDIR both mean nothing usable is at the path, so callers see NotFound; any other
// errno is Io.
Error errno_error(const std::filesystem::path& p, int e) {
    return make_error(e == ENOENT || e == ENOTDIR ? ErrorKind::NotFound : ErrorKind::Io,
                      p.string() + ": " + std::strerror(e));
}

// A link at one of our own names, found by an open told not to follow it (fs.h says why).
Error refuse_link_at(const std::filesystem::path& p) {
    return make_error(ErrorKind::Refused,
                      p.string() + " is a symbolic link; the tool does not write through it");
}

Error not_a_plain_file(const std::filesystem::path& p) {
    return make_error(ErrorKind::Refused, p.string() + ": not a regular file");
}

// write may take fewer bytes than asked, so the view is shortened by what was written until it is
// empty; EINTR is retried.
Status write_all_to_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(ErrorKind::Io, std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& p, FileSource source) {
    // Only files of the tool's own are opened non-blocking and type-checked; other sources are
    // read as they come.
    const bool ours = source == FileSource::OursOnDisk;
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come; the type check
    // on the opened descriptor then refuses it (and devices) before any read.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (ours ? O_NONBLOCK : 0));
    if (fd < 0) return errno_error(p, errno);
    struct stat st {};
    if (ours && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return make_error(ErrorKind::Io, p.string() + ": not a regular file");
    }
    std::string out;
    // Reads in 64 KiB blocks until read returns 0; EINTR restarts the read, any other error closes
    // fd and returns Io with the path.
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return make_error(ErrorKind::Io, p.string() + ": " + std::strerror(e));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Status create_private_dirs(const std::filesystem::path& dir) {
    struct stat st {};
    // An existing folder is success whatever its mode; stat follows links, so a link to a folder
    // counts as one.
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return make_error(ErrorKind::Io, dir.string() + ": not a folder");
    }
    const auto parent = dir.parent_path();
    // The root's parent is itself and a single relative name has an empty parent; both end the
    // recursion, so for a/b/c with only a present, b is made before c.
    if (!parent.empty() && parent != dir) {
        if (auto s = create_private_dirs(parent); !s) return s;
    }
    // Another process may make the same folder at the same moment: EEXIST is success when a
    // folder is what it made.
    if (::mkdir(dir.c_str(), 0700) != 0) {
        const int e = errno;
        // EEXIST is accepted only if a folder now stands there; otherwise the message reports
        // ENOTDIR instead of EEXIST.
        if (e != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return make_error(ErrorKind::Io, "cannot create " + dir.string() + ": " +
                                                 std::strerror(e == EEXIST ? ENOTDIR : e));
        }
    }
    return {};
}

Status write_new_private_file(const std::filesystem::path& p, std::string_view contents,
                              Durability durability) {
    // O_CREAT with O_EXCL fails when anything, a link included, already has the name, so only a
    // fresh file is ever written.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int e = errno;
        return make_error(ErrorKind::Io, "cannot create " + p.string() + ": " + std::strerror(e));
    }
    Status written = write_all_to_fd(fd, contents);
    // fsync runs only for Synced and only after a full write, and a close failure replaces the
    // status only when nothing failed before, so the first error is the one reported.
    if (written && durability == Durability::Synced && ::fsync(fd) != 0) {
        written = make_error(ErrorKind::Io, std::string("fsync: ") + std::strerror(errno));
    }
    if (::close(fd) != 0 && written) {
        written = make_error(ErrorKind::Io, std::strerror(errno));
    }
    if (!written)
        return make_error(ErrorKind::Io,
                          "cannot write " + p.string() + ": " + written.error().message);
    return {};
}

Status copy_to_new_private_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                Durability durability) {
    // The source is opened non-blocking and type-checked, so a FIFO or device at `from` is refused
    // before `to` is created.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (in < 0) return errno_error(from, errno);
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return make_error(ErrorKind::Io, from.string() + ": not a regular file");
    }
    // O_EXCL with O_NOFOLLOW: the copy goes only to a name where nothing stood.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        return make_error(ErrorKind::Io, "cannot create " + to.string() + ": " + std::strerror(e));
    }
    // The creation mask would take the execute bits of group and others away again.
    Status copied;
    // Execute bits come from the source and all others are fixed: a source of 0755 gives 0600 |
    // 0111 = 0711.
    if (::fchmod(out, 0600 | (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) != 0)
        copied = make_error(ErrorKind::Io, std::string("chmod: ") + std::strerror(errno));
    char buf[65536];
    // The loop stops at the first failure, the chmod one included, so no bytes are copied after
    // it.
    while (copied) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            copied = make_error(ErrorKind::Io, std::string("read: ") + std::strerror(errno));
            break;
        }
        copied = write_all_to_fd(out, std::string_view(buf, static_cast<std::size_t>(n)));
    }
    if (copied && durability == Durability::Synced && ::fsync(out) != 0)
        copied = make_error(ErrorKind::Io, std::string("fsync: ") + std::strerror(errno));
    if (::close(out) != 0 && copied) copied = make_error(ErrorKind::Io, std::strerror(errno));
    ::close(in);
    // On any failure the partial copy is unlinked, so `to` is left only after the whole copy
    // succeeded.
    if (!copied) {
        (void)::unlink(to.c_str());
        return make_error(ErrorKind::Io, "cannot copy " + from.string() + " to " + to.string() +
                                             ": " + copied.error().message);
    }
    return {};
}

// O_CREAT without O_TRUNC: an existing marker keeps its contents unless Empty is asked for.
Status touch_private_file(const std::filesystem::path& p, MarkerContents existing) {
    // O_NOFOLLOW: a link at the name is refused, never followed. O_NONBLOCK: a FIFO at the path
    // without a reader then fails at once instead of waiting. The file is cut only once it is
    // known to be a regular file.
    const int fd = ::open(
        p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int e = errno;
        // ELOOP under O_NOFOLLOW means the last name is a link, reported as Refused rather than as
        // an I/O failure.
        if (e == ELOOP) return refuse_link_at(p);
        return make_error(ErrorKind::Io, "cannot create " + p.string() + ": " + std::strerror(e));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return not_a_plain_file(p);
    }
    if (existing == MarkerContents::Empty) {
        if (::ftruncate(fd, 0) != 0) {
            const int e = errno;
            ::close(fd);
            return make_error(ErrorKind::Io,
                              "cannot empty " + p.string() + ": " + std::strerror(e));
        }
        // A marker written again carries the time of this write: readers compare it with the
        // time of their own last look, and not every file system moves it for a file that stays
        // empty.
        (void)::futimens(fd, nullptr);
    }
    ::close(fd);
    return {};
}

// Makes an empty private file at p without opening p itself: the file is written under a name
// unique to this process and call, then hard-linked to p, which cannot replace anything already
// there.
Status create_private_file_if_absent(const std::filesystem::path& p) {
    // fetch_add is atomic, so each call and thread of one process gets its own temporary name.
    static std::atomic<unsigned> counter{0};
    struct stat st {};
    // lstat counts a link or any other entry at p as present, and then nothing is done.
    if (::lstat(p.c_str(), &st) == 0) return {};
    std::filesystem::path fresh = p;
    // For pid 4242 and counter 0 the temporary name is p followed by ".4242.0.new".
    fresh += "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".new";
    // A name like ours can only be left over from a dead process that had our pid.
    (void)::unlink(fresh.c_str());
    if (auto made = write_new_private_file(fresh, ""); !made) return made;
    Status placed;
    // EEXIST means another process placed the file first, which is success; the temporary name is
    // removed either way.
    if (::link(fresh.c_str(), p.c_str()) != 0 && errno != EEXIST) placed = errno_error(p, errno);
    (void)::unlink(fresh.c_str());
    return placed;
}

Status sync_folder(const std::filesystem::path& dir) {
    // Syncing the folder's own descriptor makes a create or rename inside it durable; O_DIRECTORY
    // fails unless dir is a folder.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_error(dir, errno);
    Status synced;
    if (::fsync(fd) != 0)
        synced = make_error(ErrorKind::Io, "fsync " + dir.string() + ": " + std::strerror(errno));
    ::close(fd);
    return synced;
}

Status move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // A second name for the file fails when `to` exists in any form, links included; only
    // then is the first name dropped.
    if (::link(from.c_str(), to.c_str()) != 0) {
        const int e = errno;
        // EEXIST becomes Refused, which callers can tell apart from an I/O failure.
        return make_error(e == EEXIST ? ErrorKind::Refused : ErrorKind::Io,
                          "link " + from.string() + " -> " + to.string() + ": " + std::strerror(e));
    }
    // If unlink fails, the file stays under both names and an error is returned.
    if (::unlink(from.c_str()) != 0) {
        const int e = errno;
        return make_error(ErrorKind::Io, "unlink " + from.string() + ": " + std::strerror(e));
    }
    return {};
}

// lstat does not follow the last link, so this is true only for a link itself, dangling ones
// included.
bool is_link_at(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::uint64_t hard_link_count(const std::filesystem::path& p) {
    struct stat st {};
    // 0 when the path cannot be stat'ed; stat follows links, so the count is the target's.
    if (::stat(p.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_nlink);
}

// A folder that cannot be stat'ed, such as one not made yet, passes; only an existing one is
// checked for its owner and write bits.
Status check_private_dir(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return {};
    if (st.st_uid != ::geteuid()) {
        return make_error(ErrorKind::Refused,
                          dir.string() +
                              " is owned by another user; set MIVO_HOME to a folder of "
                              "your own");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // Others is named when both bits are set: a mode of 0777 reports others.
        const char* who = (st.st_mode & S_IWOTH) != 0 ? "others" : "its group";
        return make_error(ErrorKind::Refused, dir.string() + " is writable by " + who +
                                                  "; run: chmod 700 " + dir.string());
    }
    return {};
}

std::filesystem::path current_exe() {
    std::error_code ec;
    // /proc/self/exe is Linux's link to the running program; when it cannot be read, an empty path
    // is returned.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    std::string s = p.native();
    static const std::string deleted = " (deleted)";
    // Linux appends " (deleted)" to this link once the program's file is removed or renamed over;
    // the suffix is cut so the path names where it lived.
    if (s.size() > deleted.size() &&
        s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0) {
        s.resize(s.size() - deleted.size());
    }
    return std::filesystem::path(s);
}

bool is_windows() {
    return false;
}

unsigned long current_pid() {
    return static_cast<unsigned long>(::getpid());
}

// A running program's file can be renamed over here, so the third argument is not needed and this
// is a plain rename.
Status replace_running_file(const std::filesystem::path& from, const std::filesystem::path& to,
                            const std::filesystem::path&) {
    return replace_file(from, to);
}

Status append_to_file(const std::filesystem::path& p, std::string_view bytes, LinkAtPath link) {
    // O_NONBLOCK: a FIFO without a reader fails at once instead of holding the caller; the type
    // check then refuses a FIFO with a reader, a device or anything else that is no file.
    const int nofollow = link == LinkAtPath::Refuse ? O_NOFOLLOW : 0;
    // O_APPEND puts each write at the file's current end; with LinkAtPath::Follow a link at p is
    // opened through, and its target is created if missing.
    const int fd =
        ::open(p.c_str(),
               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | nofollow, 0600);
    if (fd < 0) {
        const int e = errno;
        if (e == ELOOP && nofollow != 0) return refuse_link_at(p);
        return make_error(ErrorKind::Io, "cannot open " + p.string() + ": " + std::strerror(e));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return make_error(ErrorKind::Io, "cannot append to " + p.string() + ": not a regular file");
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes also ends the loop with an error, so it cannot spin without progress.
        if (n <= 0) {
            const int e = errno;
            ::close(fd);
            return make_error(ErrorKind::Io,
                              "cannot append to " + p.string() + ": " + std::strerror(e));
        }
        done += static_cast<std::size_t>(n);
    }
    // close can report a write error that surfaced late, so its failure is returned as well.
    if (::close(fd) != 0) {
        const int e = errno;
        return make_error(ErrorKind::Io,
                          "cannot append to " + p.string() + ": " + std::strerror(e));
    }
    return {};
}

}  // namespace zarn::platform
