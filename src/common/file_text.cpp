/*
 * Reads a whole file into a string, telling a missing path (NotFound) and a directory (Io) apart
 * before opening it; read_utf8_file builds on it and turns bytes that are not valid UTF-8 into a
 * Corrupt error. Every error message names the path in UTF-8.
 */
#include "common/file_text.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "common/utf8.h"
#include "platform/fs.h"

namespace zarn {

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    // The error code is not checked: a status failure other than not-found falls through to the
    // open, which then reports it as Io.
    if (st.type() == std::filesystem::file_type::not_found) {
        return make_error(ErrorKind::NotFound, "no such file: " + platform::path_to_utf8(path));
    }
    if (std::filesystem::is_directory(st)) {
        return make_error(ErrorKind::Io, "is a directory: " + platform::path_to_utf8(path));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return make_error(ErrorKind::Io, "cannot open " + platform::path_to_utf8(path));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return make_error(ErrorKind::Io, "cannot read " + platform::path_to_utf8(path));
    return bytes;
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
