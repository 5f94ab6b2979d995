#include "zarn/poll_start.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"

namespace zarn {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view KNOWN_KEYS[] = {"zarn_id",    "started", "mode",           "pid",
                                           "session_id", "state",   "parent_pid",     "parent_id",
                                           "agent_id",   "cwd",     "project_history"};

bool is_known_key(std::string_view k) {
    return std::find(std::begin(KNOWN_KEYS), std::end(KNOWN_KEYS), k) != std::end(KNOWN_KEYS);
}

PerchState state_of(const PollOptions& opt) {
    if (opt.psyche) return PerchState::Psyche;
    if (opt.live) return PerchState::Live;
    return PerchState::Listener;
}

// The strings of a `project_history` array in a record that the strict reader refused.
std::vector<std::string> loose_history(const ojson& doc) {
    std::vector<std::string> out;
    const auto it = doc.find("project_history");
    if (it == doc.end() || !it->is_array()) return out;
    for (const auto& v : *it) {
        if (v.is_string()) out.push_back(v.get<std::string>());
    }
    return out;
}

std::optional<std::string> loose_string(const ojson& doc, const char* key) {
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::string start_record_text(const PollOptions& opt, const std::string& session_id,
                              std::uint32_t pid, std::optional<std::uint32_t> parent_pid,
                              const std::string& cwd,
                              const std::optional<std::string>& earlier_text,
                              const std::vector<std::string>& repo_names) {
    InfoJson rec =
        InfoJson::create(opt.id, opt.mode, pid, session_id, state_of(opt), parent_pid, cwd);
    ojson doc;
    if (earlier_text) {
        doc = ojson::parse(*earlier_text, nullptr, false);
        if (auto old = InfoJson::from_json(*earlier_text)) {
            rec.parent_id = old->parent_id;
            rec.agent_id = old->agent_id;
            rec.project_history = old->project_history;
        } else if (doc.is_object()) {
            rec.parent_id = loose_string(doc, "parent_id");
            rec.agent_id = loose_string(doc, "agent_id");
            rec.project_history = loose_history(doc);
        }
    }
    for (const auto& name : repo_names) {
        auto& h = rec.project_history;
        if (std::find(h.begin(), h.end(), name) == h.end()) h.push_back(name);
    }
    std::string text = rec.to_json();
    if (!doc.is_object()) return text;
    // Keys a newer version wrote stay, after ours, so that version still finds them.
    std::string extra;
    for (const auto& [key, value] : doc.items()) {
        if (is_known_key(key)) continue;
        extra += ',';
        extra += ojson(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        extra += ':';
        extra += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (!extra.empty() && !text.empty() && text.back() == '}') {
        text.pop_back();
        text += extra + "}";
    }
    return text;
}

}  // namespace zarn
