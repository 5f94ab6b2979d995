/*
 * Decides whether a path may be run as a program, refusing it with a short reason when it is a
 * dangling link, unreadable, not a regular file, empty, owned by neither the effective user nor
 * root, writable by group or others, or not executable.
 */
#include "platform/exe_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zarn::platform {

namespace {

Status refused(std::string why) {
    return make_error(ErrorKind::Refused, std::move(why));
}

}  // namespace

Status check_runnable_candidate(const std::filesystem::path& p) {
    struct stat st {};
    // stat follows links, so every check judges the target; on failure lstat tells a dangling link
    // apart from a path that cannot be read.
    if (::stat(p.c_str(), &st) != 0) {
        const int e = errno;
        struct stat link {};
        if (::lstat(p.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return refused("a link to nothing");
        return refused(std::string("cannot be read: ") + std::strerror(e));
    }
    if (!S_ISREG(st.st_mode)) return refused("not a regular file");
    if (st.st_size == 0) return refused("empty");
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return refused("owned by another user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refused("writable by its group or others");
    // Root may read anything, but runs only what has an execute bit.
    if (::faccessat(AT_FDCWD, p.c_str(), X_OK, AT_EACCESS) != 0) return refused("not executable");
    return {};
}

}  // namespace zarn::platform
