#include "common/live/inflight_record.h"

#include <array>
#include <atomic>
#include <system_error>

#include "platform/file_stream.h"
#include "platform/fs.h"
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

// Written whole under a name of its own, synced, and then given its name (never through a link
// someone left there), so a reader or a wrapper started after a crash, even of the system, sees
// the old record or the new one, never a part and never none.
Status place_inflight(const fs::path& file, const InflightMessage& kept, Placing placing) {
    const std::string text = kept.to_json();
    if (text.size() > MAX_INFLIGHT_FILE_BYTES) {
        return make_error(ErrorKind::Invalid,
                          "larger than " + std::to_string(MAX_INFLIGHT_FILE_BYTES) + " bytes");
    }
    static std::atomic<unsigned> counter{0};
    const fs::path tmp =
        file.parent_path() / platform::u8path(std::string(INFLIGHT_FILE) + "." +
                                              std::to_string(platform::current_pid()) + "." +
                                              std::to_string(counter.fetch_add(1)) + ".tmp");
    std::error_code ignored;
    // A file of this name can only be left over from a dead process that had our pid.
    fs::remove(tmp, ignored);
    if (auto w = platform::write_new_private_file(tmp, text, platform::Durability::Synced); !w) {
        fs::remove(tmp, ignored);
        return w.error();
    }
    const Status moved = placing == Placing::Replace ? platform::replace_file(tmp, file)
                                                     : platform::move_file_no_replace(tmp, file);
    if (!moved) {
        fs::remove(tmp, ignored);
        return moved.error();
    }
    return platform::sync_folder(file.parent_path());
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

Status write_inflight(const fs::path& file, const InflightMessage& kept) {
    return place_inflight(file, kept, Placing::Replace);
}

Status hold_inflight(const fs::path& file, std::string_view message) {
    return place_inflight(file, InflightMessage{std::string(message), 1}, Placing::KeepExisting);
}

Result<InflightMessage> read_inflight_record(const fs::path& file) {
    auto text = read_inflight_bounded(file);
    if (!text) return text.error();
    if (!utf8::is_valid(*text)) return corrupt_inflight("not valid UTF-8");
    return InflightMessage::from_json(*text);
}

}  // namespace zarn
