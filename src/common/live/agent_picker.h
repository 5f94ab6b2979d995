#pragma once
// The agent picker's answer to "which live agent should this session become": a single id, or a
// ready-made question of at most three options with a longer text for the prompt body. Given a
// name instead, it says what that name would collide with. The core is a pure function of what
// was read (the project's agent-id history, the clock, the current folder, the perch tree), so
// every outcome can be shown without a machine in that state; a thin reader gathers the inputs.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/home/agent_ids.h"
#include "common/session/perch_discovery.h"

namespace zarn {

struct AgentRecency {
    std::string id;
    std::int64_t last_active_epoch = 0;  // 0 when the stored time does not parse
    bool operator==(const AgentRecency&) const = default;
};

struct StarterRole {
    std::string_view role;
    std::string_view description;
};

// Offered when the project has no history yet; every role is itself a valid agent id.
inline constexpr std::array<StarterRole, 10> STARTER_POOL{{
    {"bug-handler", "starter: bug investigation specialist"},
    {"executor", "starter: task execution"},
    {"planner", "starter: planning and design"},
    {"reviewer", "starter: code review"},
    {"architect", "starter: system architecture"},
    {"debugger", "starter: debugging deep-dives"},
    {"scout", "starter: codebase exploration"},
    {"mapper", "starter: dependency/structure mapping"},
    {"tester", "starter: test authoring"},
    {"runner", "starter: build/CI runs"},
}};

// The id characters of a folder name, at most 52 of them, so that prefix, '-' and the longest
// role still make a valid id; nothing when none are left.
std::optional<std::string> starter_pool_repo_prefix(std::string_view basename);

// Whether a recorded start folder is `dir` (already canonical): the recorded text is
// canonicalised when it can be and compared as a path, component by component.
bool recorded_cwd_matches(const std::string& recorded_cwd, const std::filesystem::path& dir);

// Whether perch `id` (a valid id) was started in `dir`. A perch whose record does not read, or
// that never recorded its folder, counts as started here.
bool perch_cwd_matches(const std::string& id, const std::filesystem::path& dir);

// The last non-empty component of a path text, trailing separators ignored; nothing for a root,
// "." or "..".
std::optional<std::string> last_path_component(const std::string& path_text);

// Everything a build reads, gathered beforehand.
struct PickInputs {
    std::vector<AgentEntry> history;      // file order
    std::int64_t now = 0;                 // Unix seconds, never below 0
    std::filesystem::path canonical_cwd;  // empty when the current folder cannot be read
    std::optional<std::string> cwd_name;  // last component of the current folder, as is
    PerchListing perches;                 // only read for a name
    std::function<bool(const std::string& id)> online;
    std::function<bool(const std::string& id, const std::filesystem::path& dir)> cwd_matches;
    std::function<bool(const std::string& recorded_cwd, const std::filesystem::path& dir)>
        same_folder = recorded_cwd_matches;
};

// History entries as ordering sees them: entries whose id fails the agent-id rule are dropped,
// since a cloned project can ship any history and its ids become perch paths.
std::vector<AgentRecency> valid_recencies(const std::vector<AgentEntry>& history);

// Most recent first, equal times by id in byte order; stable otherwise.
void sort_by_recency(std::vector<AgentRecency>& agents);

// Without a name: the `prompt-new`, `auto`, `pick` or `all-live` spec; with one: the `resolve`
// spec. Never fails.
nlohmann::ordered_json build_spec(const std::optional<std::string>& name, const PickInputs& in);

// The `resolve` spec alone: for an invalid name, the error and nothing read.
nlohmann::ordered_json build_resolve(const std::string& name, const PickInputs& in);

// The inputs as this process finds them (history under the current folder, the clock, the
// perch tree when a name is given).
PickInputs read_pick_inputs(bool with_perches);

// Compact, raw UTF-8, invalid bytes replaced rather than refused.
std::string dump_spec(const nlohmann::ordered_json& spec);

}  // namespace zarn
