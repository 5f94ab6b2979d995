#include "common/process/process_lookup.h"

#include <set>
#include <string>

#include "platform/fs.h"

namespace zarn {
namespace {

constexpr int MAX_ANCESTORS = 10;

// Lower-cases ASCII letters only. That is exact for this test: no other character lower-cases
// to one of the letters of "claude".
bool starts_with_claude(const std::string& name) {
    static const std::string prefix = "claude";
    if (name.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool named_like_claude(const platform::ProcessInfo& info) {
    for (const auto& n : info.names) {
        if (starts_with_claude(n)) return true;
    }
    return false;
}

}  // namespace

std::optional<std::uint32_t> find_claude_ancestor(
    const std::map<std::uint32_t, platform::ProcessInfo>& table, std::uint32_t self,
    std::uint32_t init_pid) {
    std::optional<std::uint32_t> fallback;
    std::set<std::uint32_t> visited;
    std::uint32_t current = self;
    for (int step = 0; step < MAX_ANCESTORS; ++step) {
        // Pids get reused, so a parent chain can loop back on itself.
        if (!visited.insert(current).second) break;
        const auto it = table.find(current);
        if (it == table.end()) break;
        const std::uint32_t parent = it->second.parent;
        if (parent == 0) break;
        if (step == 0 && parent != init_pid) fallback = parent;
        const auto p = table.find(parent);
        if (p != table.end() && named_like_claude(p->second)) return parent;
        current = parent;
    }
    return fallback;
}

namespace {

struct ParentPidAnswer {
    bool known = false;
    std::optional<std::uint32_t> pid;
};

thread_local ParentPidMemo* active_memo = nullptr;
thread_local ParentPidAnswer memo_answer;

std::optional<std::uint32_t> walk_to_parent_pid() {
    const auto self = static_cast<std::uint32_t>(platform::current_pid());
    // The walk below looks at this process and at most MAX_ANCESTORS parents after it.
    auto table = platform::ancestry_snapshot(self, MAX_ANCESTORS);
    if (!table) return std::nullopt;
    return find_claude_ancestor(*table, self, platform::is_windows() ? 0 : 1);
}

}  // namespace

ParentPidMemo::ParentPidMemo() : outer_(active_memo) {
    // A nested memo shares the outer one's answer.
    if (outer_ == nullptr) memo_answer = {};
    active_memo = this;
}

ParentPidMemo::~ParentPidMemo() {
    active_memo = outer_;
    if (outer_ == nullptr) memo_answer = {};
}

std::optional<std::uint32_t> get_parent_pid() {
    if (active_memo == nullptr) return walk_to_parent_pid();
    if (!memo_answer.known) memo_answer = {true, walk_to_parent_pid()};
    return memo_answer.pid;
}

bool is_process_alive(std::uint32_t pid) {
    return platform::process_alive(pid);
}

}  // namespace zarn
