/*
 * Turns the gathered picker inputs into one JSON spec object and serialises it. build_spec sends a
 * name to build_resolve; without one, build_unnamed drops history ids that fail the agent-id rule,
 * splits the rest into online and offline lists with the `online` callback, and sorts both by
 * recency. It then picks exactly one kind: `prompt-new` when no valid entry remains, `auto` for
 * exactly one offline agent, `pick` for two or more, and `all-live` when none is offline. Question
 * specs carry at most three options, while `body_addendum`, where present, lists every candidate.
 */
#include "common/live/agent_picker.h"

#include <algorithm>
#include <string>

#include "common/home/id_validate.h"
#include "util/time.h"

namespace zarn {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view EM_DASH = "\xE2\x80\x94";

Json picker_option(const std::string& label, const std::string& description) {
    Json o = Json::object();
    o["label"] = label;
    o["description"] = description;
    return o;
}

std::string age_text(const AgentRecency& agent, std::int64_t now) {
    return relative_time(agent.last_active_epoch, now);
}

std::string dash_line(const std::string& left, const std::string& right) {
    return "- " + left + " " + std::string(EM_DASH) + " " + right;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

// Each role is labelled with the folder's prefix when one is left, e.g. cwd_name "my.repo" gives
// prefix "myrepo" and label "myrepo-planner"; without a cwd_name or prefix the bare role is used.
Json prompt_new(const PickInputs& in) {
    const auto prefix = in.cwd_name ? starter_pool_repo_prefix(*in.cwd_name) : std::nullopt;
    auto label = [&](std::string_view role) {
        return prefix ? *prefix + "-" + std::string(role) : std::string(role);
    };
    Json options = Json::array();
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < STARTER_POOL.size(); ++i) {
        const auto& starter = STARTER_POOL[i];
        const std::string description(starter.description);
        // Only the first three starters become options; all ten still appear in the body text.
        if (i < 3) options.push_back(picker_option(label(starter.role), description));
        lines.push_back(dash_line(label(starter.role), description));
    }
    Json spec = Json::object();
    spec["kind"] = "prompt-new";
    spec["header"] = "Agent";
    spec["question"] = "No agents in this repo's history yet. Pick a starter or type your own.";
    spec["options"] = std::move(options);
    spec["body_addendum"] =
        "No agents in this repo's history yet. Pick a starter or type your own short single-word "
        "ID.\n\nFull starter pool:\n" +
        join_lines(lines) + "\n\n(Or type any other ID " + std::string(EM_DASH) +
        " must match [A-Za-z0-9_-]{1,64}.)";
    return spec;
}

// `offline` arrives sorted, so the three options are the three most recently active agents.
Json pick(const std::vector<AgentRecency>& offline, std::int64_t now) {
    Json options = Json::array();
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < offline.size(); ++i) {
        const std::string age = age_text(offline[i], now);
        if (i < 3) options.push_back(picker_option(offline[i].id, age));
        lines.push_back(dash_line(offline[i].id, age));
    }
    Json spec = Json::object();
    spec["kind"] = "pick";
    spec["header"] = "Agent";
    spec["question"] = "Which agent to launch?";
    spec["options"] = std::move(options);
    spec["body_addendum"] = "All known agents in this repo:\n" + join_lines(lines) +
                            "\n\n(Or type a different name as 'Other'.)";
    return spec;
}

// Reached only when every valid agent is online, so `online` is non-empty; each option notes
// whether that agent was started in the current folder, and no body text is added.
Json all_live(const std::vector<AgentRecency>& online, const PickInputs& in) {
    Json options = Json::array();
    for (std::size_t i = 0; i < online.size() && i < 3; ++i) {
        const auto& agent = online[i];
        const bool here = in.cwd_matches(agent.id, in.canonical_cwd);
        options.push_back(picker_option(
            "Fork " + agent.id,
            "live (" + age_text(agent, in.now) + ", " + (here ? "this repo" : "other repo") + ")"));
    }
    Json spec = Json::object();
    spec["kind"] = "all-live";
    spec["header"] = "Agent";
    spec["question"] =
        "All known agents in this repo are currently live. Fork one or type a fresh name in Other.";
    spec["options"] = std::move(options);
    return spec;
}

Json build_unnamed(const PickInputs& in) {
    std::vector<AgentRecency> online;
    std::vector<AgentRecency> offline;
    const auto agents = valid_recencies(in.history);
    if (agents.empty()) return prompt_new(in);
    // Every agent lands in exactly one list, decided solely by the `online` callback.
    for (const auto& agent : agents) (in.online(agent.id) ? online : offline).push_back(agent);
    sort_by_recency(online);
    sort_by_recency(offline);
    // A single offline agent is chosen outright even when others are online.
    if (offline.size() == 1) {
        Json spec = Json::object();
        spec["kind"] = "auto";
        spec["id"] = offline.front().id;
        return spec;
    }
    if (offline.size() >= 2) return pick(offline, in.now);
    return all_live(online, in);
}

}  // namespace

// Characters outside [A-Za-z0-9_-] are dropped rather than replaced, e.g. "my repo!" gives
// "myrepo". The 52 cap leaves room for '-' and the longest role, "bug-handler" (11): 52 + 1 + 11 =
// 64.
std::optional<std::string> starter_pool_repo_prefix(std::string_view basename) {
    std::string kept;
    for (char c : basename) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (ok) kept += c;
    }
    if (kept.empty()) return std::nullopt;
    if (kept.size() > 52) kept.resize(52);
    return kept;
}

// Duplicate ids are not merged, so an id listed twice becomes two entries.
std::vector<AgentRecency> valid_recencies(const std::vector<AgentEntry>& history) {
    std::vector<AgentRecency> out;
    for (const auto& entry : history) {
        if (!is_valid_agent_id(entry.id)) continue;
        out.push_back({entry.id, iso_to_epoch(entry.last_active)});
    }
    return out;
}

// Being stable, entries with equal time and equal id keep their history order.
void sort_by_recency(std::vector<AgentRecency>& agents) {
    std::stable_sort(agents.begin(), agents.end(),
                     [](const AgentRecency& a, const AgentRecency& b) {
                         if (a.last_active_epoch != b.last_active_epoch) {
                             return a.last_active_epoch > b.last_active_epoch;
                         }
                         return a.id < b.id;  // std::string compares bytes as unsigned chars
                     });
}

Json build_spec(const std::optional<std::string>& name, const PickInputs& in) {
    if (name) return build_resolve(*name, in);
    return build_unnamed(in);
}

// Indent -1 gives one compact line, and `false` leaves non-ASCII text unescaped.
std::string dump_spec(const Json& spec) {
    return spec.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zarn
