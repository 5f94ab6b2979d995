/*
 * Finds vesk.exe in the bin folder and wraps its path.
 */
#include "common/home/vesk.h"

#include <system_error>

#include "common/home/zarnery.h"
#include "platform/fs.h"

namespace zarn {

Result<Vesk> Vesk::create() {
    const std::filesystem::path exe = bin_dir() / "vesk.exe";
    std::error_code ec;
    const auto st = std::filesystem::status(exe, ec);
    // A status error counts as absent, so an unreadable entry also gives NotFound.
    if (ec || !std::filesystem::exists(st)) {
        return make_error(ErrorKind::NotFound,
                          "vesk.exe not found at " + platform::path_to_utf8(exe));
    }
    return Vesk(exe);
}

}  // namespace zarn
