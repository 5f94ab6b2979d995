#include "platform/fs.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/utf8.h"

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

}  // namespace zarn::platform
