#include "platform/project_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/posix/lock_handle.h"

namespace zarn::platform {
namespace {

namespace fs = std::filesystem;

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

Error refused_file(std::string reason) {
    return make_error(ErrorKind::Refused, std::move(reason));
}

Error system_error(std::string_view what, int e) {
    if (e == ENOENT) return make_error(ErrorKind::NotFound, std::string(what) + " does not exist");
    return make_error(ErrorKind::Io, "cannot use " + std::string(what) + ": " + std::strerror(e));
}

FileIdentity identity_of(const struct stat& st) {
    FileIdentity id;
    id.volume = static_cast<std::uint64_t>(st.st_dev);
    id.index = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return id;
}

// The folder, opened without following a link at its last step and checked on the open
// descriptor, so what is checked is what the file is then opened in.
Result<int> open_folder(const fs::path& dir) {
    const fs::path at = dir.empty() ? fs::path(".") : dir;
    const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        struct stat st {};
        // A link at the last step fails with ELOOP or, as O_DIRECTORY is looked at first on
        // Linux, with ENOTDIR: what stands there tells them apart.
        if (e == ELOOP || e == ENOTDIR) {
            if (::lstat(at.c_str(), &st) != 0) {
                return make_error(ErrorKind::NotFound, "its folder does not exist");
            }
            if (S_ISLNK(st.st_mode)) return refused_file("its folder is a symbolic link");
            if (!S_ISDIR(st.st_mode)) return refused_file("its folder is not a folder");
        }
        return system_error("its folder", e);
    }
    struct stat st {};
    Status fit;
    if (::fstat(fd, &st) != 0) {
        fit = system_error("its folder", errno);
    } else if (st.st_uid != ::geteuid()) {
        fit = refused_file("its folder is owned by another user");
    } else if ((st.st_mode & S_IWOTH) != 0) {
        // Its group may write: with a file-creation mask of 002, as many systems set for users
        // who each have a group of their own, every folder a user makes is group-writable.
        fit = refused_file("its folder is writable by others");
    }
    if (!fit) {
        ::close(fd);
        return fit.error();
    }
    return fd;
}

std::string name_of(const fs::path& file) {
    return file.filename().native();
}

// What stands at the name (never followed), checked as a file we may use.
Status check_entry(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return refused_file("it is a symbolic link");
    if (!S_ISREG(st.st_mode)) return refused_file("it is not a regular file");
    if (st.st_uid != ::geteuid()) return refused_file("it is owned by another user");
    return {};
}

Error too_large(std::uint64_t cap) {
    return refused_file("it is larger than " + std::to_string(cap) + " bytes");
}

}  // namespace

Status check_project_folder(const fs::path& dir) {
    auto folder = open_folder(dir);
    if (!folder) return folder.error();
    ::close(*folder);
    return {};
}

namespace {

// The file opened in its checked folder and checked on the open descriptor.
Result<int> open_checked(const fs::path& file, std::uint64_t cap) {
    auto folder_fd = open_folder(file.parent_path());
    if (!folder_fd) {
        // A folder we would not use says nothing when it holds no such file anyway.
        struct stat st {};
        if (folder_fd.kind() == ErrorKind::Refused && ::lstat(file.c_str(), &st) != 0 &&
            (errno == ENOENT || errno == ENOTDIR)) {
            return make_error(ErrorKind::NotFound, "it does not exist");
        }
        return folder_fd.error();
    }
    Fd folder(*folder_fd);
    // O_NONBLOCK: a FIFO planted at the name is opened without waiting for a writer, then refused.
    const int fd = ::openat(folder.get(), name_of(file).c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int e = errno;
        if (e == ELOOP) return refused_file("it is a symbolic link");
        if (e == ENXIO) return refused_file("it is not a regular file");
        return system_error("it", e);
    }
    struct stat st {};
    Status fit = ::fstat(fd, &st) == 0 ? check_entry(st) : Status(system_error("it", errno));
    if (fit && static_cast<std::uint64_t>(st.st_size) > cap) fit = too_large(cap);
    if (!fit) {
        ::close(fd);
        return fit.error();
    }
    return fd;
}

}  // namespace

Result<FileIdentity> inspect_project_file(const fs::path& file, std::uint64_t cap) {
    auto fd = open_checked(file, cap);
    if (!fd) return fd.error();
    Fd guard(*fd);
    struct stat st {};
    if (::fstat(guard.get(), &st) != 0) return system_error("it", errno);
    return identity_of(st);
}

Result<ProjectFile> read_project_file(const fs::path& file, std::uint64_t cap) {
    auto fd = open_checked(file, cap);
    if (!fd) return fd.error();
    Fd guard(*fd);
    struct stat st {};
    if (::fstat(guard.get(), &st) != 0) return system_error("it", errno);
    ProjectFile out;
    out.identity = identity_of(st);
    out.modified_unix = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(guard.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error("it", errno);
        }
        // It may have grown since it was measured.
        if (out.bytes.size() + static_cast<std::uint64_t>(n) > cap) return too_large(cap);
        out.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Status remove_project_file(const fs::path& file, const FileIdentity& read) {
    auto folder_fd = open_folder(file.parent_path());
    if (!folder_fd) return folder_fd.error();
    Fd folder(*folder_fd);
    const std::string name = name_of(file);
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return system_error("it", errno);
    }
    if (S_ISLNK(st.st_mode) || identity_of(st) != read) {
        return refused_file("it changed since it was read");
    }
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) return system_error("it", errno);
    return {};
}

Status write_project_file(const fs::path& file, std::string_view contents) {
    static std::atomic<unsigned> counter{0};
    auto folder_fd = open_folder(file.parent_path());
    if (!folder_fd) return folder_fd.error();
    Fd folder(*folder_fd);
    const std::string name = name_of(file);
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (auto fit = check_entry(st); !fit) return fit.error();
        if (static_cast<std::uint64_t>(st.st_size) > PROJECT_FILE_CAP)
            return too_large(PROJECT_FILE_CAP);
    } else if (errno != ENOENT) {
        return system_error("it", errno);
    }
    const std::string tmp = name + "." + std::to_string(::getpid()) + "." +
                            std::to_string(counter.fetch_add(1)) + ".tmp";
    // A name like ours can only be left over from a dead process that had our pid.
    ::unlinkat(folder.get(), tmp.c_str(), 0);
    const int fd = ::openat(folder.get(), tmp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return system_error("its temporary file", errno);
    int failed = 0;
    for (std::string_view rest = contents; !rest.empty() && failed == 0;) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno != EINTR) failed = errno;
        if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0 && failed == 0) failed = errno;
    if (failed == 0 && ::renameat(folder.get(), tmp.c_str(), folder.get(), name.c_str()) != 0) {
        failed = errno;
    }
    if (failed != 0) {
        ::unlinkat(folder.get(), tmp.c_str(), 0);
        return make_error(ErrorKind::Io, std::string("cannot write it: ") + std::strerror(failed));
    }
    return {};
}

Result<FileLock> lock_project_file(const fs::path& lock_file, std::chrono::milliseconds wait) {
    auto folder_fd = open_folder(lock_file.parent_path());
    if (!folder_fd) return folder_fd.error();
    Fd folder(*folder_fd);
    // O_NONBLOCK: a FIFO planted at the name is opened without waiting, then refused.
    auto opened = std::make_unique<FileLock::Handle>();
    opened->fd = ::openat(folder.get(), name_of(lock_file).c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (opened->fd < 0) {
        const int e = errno;
        if (e == ELOOP) return refused_file("it is a symbolic link");
        if (e == ENXIO) return refused_file("it is not a regular file");
        return system_error("it", e);
    }
    struct stat st {};
    if (::fstat(opened->fd, &st) != 0) return system_error("it", errno);
    if (auto fit = check_entry(st); !fit) return fit.error();
    // Ours stays empty: anything larger was put there by someone else.
    if (static_cast<std::uint64_t>(st.st_size) > PROJECT_FILE_CAP)
        return too_large(PROJECT_FILE_CAP);
    return FileLock::acquire_opened(std::move(opened), lock_file, wait);
}

}  // namespace zarn::platform
