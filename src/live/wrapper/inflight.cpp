#include "live/wrapper/inflight.h"

#include <array>
#include <atomic>
#include <system_error>

#include "common/home/id_validate.h"
#include "common/home/zarnery.h"
#include "common/live/fire_echo_commune.h"
#include "common/messaging/event.h"
#include "live/wrapper/control_arms.h"
#include "live/wrapper/log_format.h"
#include "platform/file_stream.h"
#include "platform/fs.h"
#include "util/json_strict.h"
#include "util/utf8.h"

namespace zarn {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 2> INFLIGHT_KEYS = {"message", "tries"};
constexpr std::string_view NOTICE_MIDDLE = " could not answer a message after ";

Error corrupt_inflight(std::string message) {
    return make_error(ErrorKind::Corrupt, std::move(message));
}

std::string ascii_lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The prefixes the echo-commune and file-drop arms classify by: a message that carries one is a
// control message even when it failed to parse and went on to Psyche.
bool carries_control_prefix(std::string_view message) {
    const std::string lowered = ascii_lowered(message);
    return lowered.find(ascii_lowered(FIRE_ECHO_COMMUNE_NOW_PREFIX)) != std::string::npos ||
           lowered.find("<event type=\"file_drop\"") != std::string::npos;
}

Status read_member(std::size_t k, const json::Value& v, InflightMessage& kept) {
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
Result<std::string> read_bounded(const fs::path& file) {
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

}  // namespace

bool is_keepable_message(std::string_view message) {
    return !is_pulse_message(message) && !is_init_signoff_envelope(message) &&
           !carries_control_prefix(message);
}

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
        [&](std::size_t k, const json::Value& v) { return read_member(k, v, kept); });
    if (!read) return read.error();
    if (utf8::trim_white_space(kept.message).empty()) return corrupt_inflight("blank message");
    if (!is_keepable_message(kept.message)) return corrupt_inflight("a pulse or control message");
    return kept;
}

Status write_inflight(const fs::path& file, const InflightMessage& kept) {
    const std::string text = kept.to_json();
    if (text.size() > MAX_INFLIGHT_FILE_BYTES) {
        return make_error(ErrorKind::Invalid,
                          "larger than " + std::to_string(MAX_INFLIGHT_FILE_BYTES) + " bytes");
    }
    // Written whole under a name of its own and renamed over the target (never through a link
    // someone left at its name), so a reader or a wrapper started after a crash sees the old
    // record or the new one, never a part.
    static std::atomic<unsigned> counter{0};
    const fs::path tmp =
        file.parent_path() / platform::u8path(std::string(INFLIGHT_FILE) + "." +
                                              std::to_string(platform::current_pid()) + "." +
                                              std::to_string(counter.fetch_add(1)) + ".tmp");
    std::error_code ignored;
    // A file of this name can only be left over from a dead process that had our pid.
    fs::remove(tmp, ignored);
    if (auto w = platform::write_new_private_file(tmp, text); !w) {
        fs::remove(tmp, ignored);
        return w.error();
    }
    if (auto r = platform::replace_file(tmp, file); !r) {
        fs::remove(tmp, ignored);
        return r.error();
    }
    return {};
}

Result<InflightMessage> read_inflight(const fs::path& file) {
    auto text = read_bounded(file);
    if (!text) return text.error();
    if (!utf8::is_valid(*text)) return corrupt_inflight("not valid UTF-8");
    return InflightMessage::from_json(*text);
}

std::string inflight_notice(std::string_view self_id, std::string_view message) {
    const auto chars = utf8::code_points(utf8::trim_white_space(message));
    std::string quoted;
    for (std::size_t i = 0; i < chars.size() && i < INFLIGHT_NOTICE_CHARS; ++i) {
        utf8::append(quoted, chars[i]);
    }
    return "Psyche of " + std::string(self_id) + std::string(NOTICE_MIDDLE) +
           std::to_string(MAX_INFLIGHT_TRIES) + " tries: " + quoted;
}

std::vector<std::string> inflight_notice_targets(std::string_view self_id,
                                                 std::string_view message) {
    const std::string psyche_id = std::string(self_id) + std::string(PSYCHE_SUFFIX);
    std::vector<std::string> targets;
    const auto sender = parse_event_from_attr(message);
    if (sender && *sender != psyche_id && is_valid_perch_id(*sender)) {
        bool notice_of_sender = false;
        if (is_psyche_id(*sender)) {
            const std::string their_self = sender->substr(0, sender->size() - PSYCHE_SUFFIX.size());
            notice_of_sender = message.find("Psyche of " + their_self +
                                            std::string(NOTICE_MIDDLE)) != std::string_view::npos;
        }
        if (!notice_of_sender) targets.push_back(*sender);
    }
    if (targets.empty() || targets[0] != self_id) targets.emplace_back(self_id);
    return targets;
}

}  // namespace zarn
