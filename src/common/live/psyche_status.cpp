/*
 * Reads and writes an agent's status record as JSON. to_json prints the three fields in a fixed
 * layout, and from_json parses them strictly through json::read_record. read_psyche_status and
 * write_psyche_status tie this to `<id>.json` in the status folder, each checking the id first.
 */
#include "common/live/psyche_status.h"

#include <array>

#include "common/home/id_validate.h"
#include "common/home/zarnery.h"
#include "platform/file_text.h"
#include "platform/fs.h"
#include "util/json_strict.h"

namespace zarn {
namespace {

// A key's position here is the index `k` that read_status_member acts on, so the order must stay
// generation, session_name, last_started.
constexpr std::array<std::string_view, 3> STATUS_KEYS = {"generation", "session_name",
                                                         "last_started"};

Status read_status_member(std::size_t k, const json::Value& v, PsycheStatus& st) {
    if (k == 0) return json::read_field(v, st.generation);
    // Index 1 is session_name; any other index, which with three keys can only be 2, is
    // last_started.
    return json::read_field(v, k == 1 ? st.session_name : st.last_started);
}

}  // namespace

std::string PsycheStatus::to_json() const {
    std::string out = "{\n  \"generation\": " + std::to_string(generation);
    out += ",\n  \"session_name\": ";
    json::append_string(out, session_name);
    out += ",\n  \"last_started\": ";
    json::append_string(out, last_started);
    out += "\n}";
    return out;
}

Result<PsycheStatus> PsycheStatus::from_json(std::string_view text) {
    PsycheStatus st;
    auto read = json::read_record(
        text, "an object", STATUS_KEYS,
        [&](std::size_t k, const json::Value& v) { return read_status_member(k, v, st); });
    if (!read) return read.error();
    return st;
}

std::filesystem::path psyche_status_path(std::string_view id) {
    return join_component(status_dir(), std::string(id) + ".json");
}

std::optional<PsycheStatus> read_psyche_status(std::string_view id) {
    if (!is_valid_agent_id(id)) return std::nullopt;
    auto text = read_utf8_file(psyche_status_path(id));
    if (!text) return std::nullopt;
    auto st = PsycheStatus::from_json(*text);
    if (!st) return std::nullopt;
    return std::move(*st);
}

std::uint32_t psyche_generation(std::string_view id) {
    auto st = read_psyche_status(id);
    // Any failure, including an invalid id, a missing file or a corrupt record, falls back to
    // generation 1.
    return st ? st->generation : 1;
}

Status write_psyche_status(std::string_view id, const PsycheStatus& status) {
    if (auto ok = validate_agent_id(id); !ok) return ok.error();
    return atomic_write_string(psyche_status_path(id), status.to_json());
}

}  // namespace zarn
