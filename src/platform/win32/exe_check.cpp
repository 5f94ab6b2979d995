#include "platform/exe_check.h"

#include <string>
#include <system_error>

#include "platform/fs.h"

namespace zarn::platform {

namespace {

Status refused(std::string why) { return make_error(ErrorKind::Refused, std::move(why)); }

}  // namespace

Status check_runnable_candidate(const std::filesystem::path& p) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (!fs::exists(st)) {
        std::error_code lec;
        if (fs::is_symlink(fs::symlink_status(p, lec))) return refused("a link to nothing");
        return refused("cannot be read: " + (ec ? ec.message() : std::string("not found")));
    }
    if (!fs::is_regular_file(st)) return refused("not a regular file");
    const auto size = fs::file_size(p, ec);
    if (ec) return refused("cannot be read: " + ec.message());
    if (size == 0) return refused("empty");
    if (!owned_by_me(p)) return refused("owned by another user");
    return {};
}

}  // namespace zarn::platform
