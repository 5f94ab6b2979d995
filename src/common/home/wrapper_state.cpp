/*
 * Converts the wrapper hand-over record to and from JSON text and moves it on disk: write_atomic
 * stores to_json's text, and load_and_delete reads it back once through from_json.
 */
#include "common/home/wrapper_state.h"

#include <array>
#include <system_error>

#include "common/home/zarnery.h"
#include "platform/file_text.h"
#include "util/json_strict.h"

namespace zarn {
namespace {

// The position of each key must match read_handoff_member's indices: 0 session_uuid, 1 gen, 2
// last_fresh_launch_epoch.
constexpr std::array<std::string_view, 3> STATE_KEYS = {"session_uuid", "gen",
                                                        "last_fresh_launch_epoch"};

// Any index other than 0 or 1 reads the epoch, so a key added to STATE_KEYS needs its own branch
// here.
Status read_handoff_member(std::size_t k, const json::Value& v, WrapperHandoffState& st) {
    if (k == 0) return json::read_field(v, st.session_uuid);
    if (k == 1) return json::read_field(v, st.gen);
    return json::read_field(v, st.last_fresh_launch_epoch);
}

}  // namespace

std::string WrapperHandoffState::to_json() const {
    std::string out = "{\n  \"session_uuid\": ";
    json::append_string(out, session_uuid);
    out += ",\n  \"gen\": " + std::to_string(gen);
    out += ",\n  \"last_fresh_launch_epoch\": " + std::to_string(last_fresh_launch_epoch);
    out += "\n}";
    return out;
}

Result<WrapperHandoffState> WrapperHandoffState::from_json(std::string_view text) {
    WrapperHandoffState st;
    auto read = json::read_record(
        text, "struct WrapperHandoffState", STATE_KEYS,
        [&](std::size_t k, const json::Value& v) { return read_handoff_member(k, v, st); });
    if (!read) return read.error();
    return st;
}

Status write_atomic(const std::filesystem::path& path, const WrapperHandoffState& state) {
    return atomic_write_string(path, state.to_json());
}

std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& path) {
    auto text = read_utf8_file(path);
    if (!text) return std::nullopt;
    auto parsed = WrapperHandoffState::from_json(*text);
    // Removal errors are ignored, so a file that cannot be removed is read again by the next call.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace zarn
