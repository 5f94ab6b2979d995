// The agent picker's readers: the resolve answer over the perch tree, the folder comparisons, and
// gathering a build's inputs from this process.

#include <algorithm>
#include <system_error>
#include <type_traits>

#include "common/home/id_validate.h"
#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/live/agent_picker.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "util/utf8.h"

namespace zarn {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

fs::path canonical_or_same(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    return ec ? p : c;
}

// The last non-empty component below any root; nothing for a root, "." or "..".
std::optional<fs::path> last_component(const fs::path& p) {
    std::optional<fs::path> last;
    for (const auto& part : p.relative_path()) {
        if (!part.empty()) last = part;
    }
    if (!last || *last == "." || *last == "..") return std::nullopt;
    return last;
}

// A template, so that only the branch of this system's name form is compiled.
template <typename Native>
bool valid_native_name(const Native& native) {
    if constexpr (std::is_same_v<typename Native::value_type, char>) {
        return utf8::is_valid(native);
    } else {
        return true;  // wide names convert; an unpaired surrogate comes back as U+FFFD
    }
}

bool valid_unicode_name(const fs::path& name) {
    return valid_native_name(name.native());
}

void add_once(Json& list, const std::string& text) {
    for (const auto& e : list) {
        if (e.get<std::string>() == text) return;
    }
    list.push_back(text);
}

}  // namespace

bool recorded_cwd_matches(const std::string& recorded_cwd, const fs::path& dir) {
    // An unreadable current folder matches nothing, not even an empty record.
    if (dir.empty()) return false;
    return canonical_or_same(platform::u8path(recorded_cwd)) == dir;
}

bool perch_cwd_matches(const std::string& id, const fs::path& dir) {
    auto record = read_info_json(info_file(id));
    if (!record || !record->cwd) return true;
    return recorded_cwd_matches(*record->cwd, dir);
}

std::optional<std::string> last_path_component(const std::string& path_text) {
    auto last = last_component(platform::u8path(path_text));
    if (!last) return std::nullopt;
    return platform::path_to_utf8(*last);
}

Json build_resolve(const std::string& name, const PickInputs& in) {
    Json spec = Json::object();
    spec["kind"] = "resolve";
    spec["name"] = name;
    if (!is_valid_agent_id(name)) {
        spec["error"] = "invalid id: " + InvalidAgentId{name}.text();
        spec["in_this_repo_history"] = false;
        spec["live"] = false;
        spec["other_repos"] = Json::array();
        return spec;
    }
    const bool in_history = std::any_of(in.history.begin(), in.history.end(),
                                        [&](const AgentEntry& e) { return e.id == name; });
    bool live = false;
    Json other = Json::array();
    for (const auto& [perch_id, record] : in.perches) {
        if (is_worker_perch(perch_id) || record.zarn_id != name) continue;
        if (in.online(perch_id)) live = true;
        if (!record.cwd) {
            // A perch that never recorded its folder counts as this repository's when the name
            // is known here; otherwise its place is unknown.
            if (!in_history) add_once(other, "<unknown>");
            continue;
        }
        if (in.same_folder(*record.cwd, in.canonical_cwd)) continue;
        if (auto last = last_path_component(*record.cwd)) add_once(other, *last);
    }
    spec["in_this_repo_history"] = in_history;
    spec["live"] = live;
    spec["other_repos"] = std::move(other);
    return spec;
}

PickInputs read_pick_inputs(bool with_perches) {
    PickInputs in;
    in.history = agent_ids::read_from(fs::path(std::string(AGENT_IDS_PATH))).ids;
    in.now = std::max<std::int64_t>(0, platform::now_unix());
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) {
        in.canonical_cwd = canonical_or_same(cwd);
        if (auto last = last_component(cwd); last && valid_unicode_name(*last)) {
            in.cwd_name = platform::path_to_utf8(*last);
        }
    }
    if (with_perches) in.perches = enumerate_perches();
    in.online = [](const std::string& id) { return is_perch_online(id); };
    in.cwd_matches = perch_cwd_matches;
    return in;
}

}  // namespace zarn
