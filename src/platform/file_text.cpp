#include "platform/file_text.h"

#include <chrono>
#include <system_error>

#include "platform/fs.h"
#include "util/utf8.h"

namespace zarn {

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
    // Opened with every sharing right on Windows, so a writer's rename is never blocked by us.
    return platform::read_file(path);
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return bytes;
    if (!utf8::is_valid(*bytes)) {
        return make_error(ErrorKind::Corrupt, "not valid UTF-8: " + platform::path_to_utf8(path));
    }
    return bytes;
}

std::optional<std::int64_t> file_mtime_unix(const std::filesystem::path& path) {
    std::error_code ec;
    const auto ft = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    const auto sys = std::chrono::file_clock::to_sys(ft);
    return std::chrono::floor<std::chrono::seconds>(sys.time_since_epoch()).count();
}

}  // namespace zarn
