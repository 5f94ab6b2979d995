#include "common/live/inflight_record.h"

#include <array>
#include <atomic>
#include <optional>
#include <system_error>

#include "platform/file_stream.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/test_seam.h"
#include "util/json_strict.h"
#include "util/utf8.h"

namespace zarn {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 2> INFLIGHT_KEYS = {"message", "tries"};

Error corrupt_inflight(std::string message) {
    return make_error(ErrorKind::Corrupt, std::move(message));
}

Status read_inflight_member(std::size_t k, const json::Value& v, InflightMessage& kept) {
    if (k == 0) {
        if (!v.is_string())
            return corrupt_inflight("message: " + json::describe(v) + ", expected a string");
        kept.message = v.text;
        return {};
    }
    const auto n = v.as_u32();
    if (!n || *n < 1 || *n > MAX_INFLIGHT_TRIES) {
        return corrupt_inflight("tries: " + json::describe(v) + ", expected 1 to " +
                                std::to_string(MAX_INFLIGHT_TRIES));
    }
    kept.tries = *n;
    return {};
}

// At most MAX_INFLIGHT_FILE_BYTES, read without asking the file's size first, so a file that
// grows while it is read is refused all the same.
Result<std::string> read_inflight_bounded(const fs::path& file) {
    auto reader = platform::SharedFileReader::open(file);
    if (!reader) return reader.error();
    std::string text;
    char buf[64 * 1024];
    for (;;) {
        auto n = reader->read(buf, sizeof buf);
        if (!n) return n.error();
        if (*n == 0) return text;
        if (text.size() + *n > MAX_INFLIGHT_FILE_BYTES) {
            return corrupt_inflight("larger than " + std::to_string(MAX_INFLIGHT_FILE_BYTES) +
                                    " bytes");
        }
        text.append(buf, *n);
    }
}

enum class Placing { Replace, KeepExisting };

constexpr std::string_view INFLIGHT_TEMP_SUFFIX = ".tmp";

std::string inflight_temp_prefix() {
    return std::string(INFLIGHT_FILE) + ".";
}

// Written whole under a name of its own, synced, and then given its name (never through a link
// someone left there), so a reader or a wrapper started after a crash, even of the system, sees
// the old record or the new one, never a part and never none. Once the record has its name it
// is the message's holder: what is left undone after that is said, never reported as a failed
// write, since the caller would then let go of the message while the record still offers it.
Result<InflightPlaced> place_inflight(const fs::path& file, const InflightMessage& kept,
                                      Placing placing, FolderSync sync) {
    const std::string text = kept.to_json();
    const std::size_t bound = inflight_write_bound();
    if (text.size() > bound) {
        return make_error(ErrorKind::Invalid, "larger than " + std::to_string(bound) + " bytes");
    }
    static std::atomic<unsigned> counter{0};
    const fs::path tmp =
        file.parent_path() /
        platform::u8path(inflight_temp_prefix() + std::to_string(platform::current_pid()) + "." +
                         std::to_string(counter.fetch_add(1)) + std::string(INFLIGHT_TEMP_SUFFIX));
    std::error_code ignored;
    // A file of this name can only be left over from a dead process that had our pid.
    fs::remove(tmp, ignored);
    if (auto w = platform::write_new_private_file(tmp, text, platform::Durability::Synced); !w) {
        fs::remove(tmp, ignored);
        return w.error();
    }
    const Status moved = placing == Placing::Replace ? platform::replace_file(tmp, file)
                                                     : platform::move_file_no_replace(tmp, file);
    InflightPlaced placed;
    if (!moved) {
        // Where the move gives the record its name by a second link, the link may have been
        // made and only dropping the temporary name failed: the record stands.
        std::error_code ec;
        if (moved.kind() == ErrorKind::Refused || !fs::equivalent(tmp, file, ec)) {
            fs::remove(tmp, ignored);
            return moved.error();
        }
        std::error_code removed;
        fs::remove(tmp, removed);
        if (removed) placed.unfinished = "its temporary file stays: " + moved.error().message;
    }
    if (auto synced = sync(file.parent_path()); !synced) {
        if (!placed.unfinished.empty()) placed.unfinished += "; ";
        placed.unfinished += "the folder was not synced: " + synced.error().message;
    }
    return placed;
}

// The pid a temporary's name gives its writer: `.psyche-inflight.json.<pid>.<n>.tmp`.
std::optional<std::uint32_t> inflight_temp_writer(std::string_view name) {
    const std::string prefix = inflight_temp_prefix();
    if (!name.starts_with(prefix) || !name.ends_with(INFLIGHT_TEMP_SUFFIX)) return std::nullopt;
    name.remove_prefix(prefix.size());
    name.remove_suffix(INFLIGHT_TEMP_SUFFIX.size());
    const auto dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > 10) return std::nullopt;
    std::uint64_t pid = 0;
    for (const char c : name.substr(0, dot)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    }
    for (const char c : name.substr(dot + 1)) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    if (pid == 0 || pid > UINT32_MAX || dot + 1 == name.size()) return std::nullopt;
    return static_cast<std::uint32_t>(pid);
}

}  // namespace

std::string InflightMessage::to_json() const {
    std::string out = "{\"message\":";
    json::append_string(out, message);
    out += ",\"tries\":" + std::to_string(tries) + "}\n";
    return out;
}

Result<InflightMessage> InflightMessage::from_json(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return corrupt_inflight(doc.error().message);
    if (!doc->is_object()) return corrupt_inflight(json::describe(*doc) + ", expected an object");
    InflightMessage kept;
    auto read = json::read_named_members(
        *doc, INFLIGHT_KEYS,
        [&](std::size_t k, const json::Value& v) { return read_inflight_member(k, v, kept); });
    if (!read) return read.error();
    if (utf8::trim_white_space(kept.message).empty()) return corrupt_inflight("blank message");
    return kept;
}

std::size_t inflight_write_bound() {
    return platform::seam_limit(INFLIGHT_BOUND_TEST_ENV, MAX_INFLIGHT_FILE_BYTES);
}

Result<InflightPlaced> write_inflight(const fs::path& file, const InflightMessage& kept) {
    return place_inflight(file, kept, Placing::Replace, platform::sync_folder);
}

Result<InflightPlaced> hold_inflight(const fs::path& file, std::string_view message) {
    return hold_inflight(file, message, platform::sync_folder);
}

Result<InflightPlaced> hold_inflight(const fs::path& file, std::string_view message,
                                     FolderSync sync) {
    return place_inflight(file, InflightMessage{std::string(message), 1}, Placing::KeepExisting,
                          sync);
}

void remove_stale_inflight_temporaries(const fs::path& folder) {
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto writer = inflight_temp_writer(platform::path_to_utf8(it->path().filename()));
        if (!writer || platform::process_alive(*writer)) continue;
        std::error_code kind;
        if (!fs::is_regular_file(it->symlink_status(kind))) continue;
        std::error_code timed;
        const auto written = fs::last_write_time(it->path(), timed);
        if (timed || now - written < INFLIGHT_TEMP_GRACE) continue;
        std::error_code ignored;
        fs::remove(it->path(), ignored);
    }
}

Result<InflightMessage> read_inflight_record(const fs::path& file) {
    auto text = read_inflight_bounded(file);
    if (!text) return text.error();
    if (!utf8::is_valid(*text)) return corrupt_inflight("not valid UTF-8");
    return InflightMessage::from_json(*text);
}

}  // namespace zarn
