#include "common/home/wrapper_state.h"

#include <array>
#include <system_error>

#include "platform/file_text.h"
#include "util/json_strict.h"
#include "common/home/zarnery.h"

namespace zarn {
namespace {

constexpr std::array<std::string_view, 3> KEYS = {"session_uuid", "gen", "last_fresh_launch_epoch"};

Error corrupt(std::string message) { return make_error(ErrorKind::Corrupt, std::move(message)); }

Status read_member(std::size_t k, const json::Value& v, WrapperHandoffState& st) {
    if (k == 0) {
        if (!v.is_string()) return corrupt("invalid type: " + json::describe(v) + ", expected a string");
        st.session_uuid = v.text;
    } else if (k == 1) {
        auto n = v.as_u32();
        if (!n) return corrupt("invalid value: " + json::describe(v) + ", expected u32");
        st.gen = *n;
    } else {
        auto n = v.as_i64();
        if (!n) return corrupt("invalid value: " + json::describe(v) + ", expected i64");
        st.last_fresh_launch_epoch = *n;
    }
    return {};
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
    auto doc = json::parse(text);
    if (!doc) return doc.error();
    if (!doc->is_object()) {
        return corrupt("invalid type: " + json::describe(*doc) + ", expected struct WrapperHandoffState");
    }
    WrapperHandoffState st;
    auto read = json::read_named_members(*doc, KEYS, [&](std::size_t k, const json::Value& v) {
        return read_member(k, v, st);
    });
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
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace zarn
