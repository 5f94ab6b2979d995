#include "platform/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/utf8.h"

namespace zarn::platform {

std::filesystem::path u8path(const std::string& utf8) { return std::filesystem::path(utf8); }

std::string path_to_utf8(const std::filesystem::path& p) { return utf8::lossy(p.native()); }

Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int e = errno;
        return make_error(ErrorKind::Io, "rename " + from.string() + " -> " + to.string() + ": " +
                                             std::strerror(e));
    }
    return {};
}

Result<std::string> read_file(const std::filesystem::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        return make_error(e == ENOENT || e == ENOTDIR ? ErrorKind::NotFound : ErrorKind::Io,
                          p.string() + ": " + std::strerror(e));
    }
    std::string out;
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

std::filesystem::path current_exe() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    std::string s = p.native();
    static const std::string deleted = " (deleted)";
    if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0) {
        s.resize(s.size() - deleted.size());
    }
    return std::filesystem::path(s);
}

bool is_windows() { return false; }

unsigned long current_pid() { return static_cast<unsigned long>(::getpid()); }

Status replace_running_file(const std::filesystem::path& from, const std::filesystem::path& to,
                            const std::filesystem::path&) {
    return replace_file(from, to);
}

}  // namespace zarn::platform
