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

}  // namespace zarn
