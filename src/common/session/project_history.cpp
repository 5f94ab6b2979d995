#include "common/session/project_history.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "common/home/zarnery.h"
#include "common/process/repo_git.h"
#include "platform/file_text.h"
#include "platform/fs.h"
#include "util/utf8.h"

namespace zarn {
namespace {

// The last component of `dir` as UTF-8 text; nothing for a root or a name that is not valid
// Unicode (a lossy conversion would not round-trip to the same path).
std::optional<std::string> last_name_of(const fs::path& dir) {
    const fs::path name = dir.filename();
    if (name.empty()) return std::nullopt;
    std::string text = platform::path_to_utf8(name);
    if (text.empty() || platform::u8path(text) != name) return std::nullopt;
    return text;
}

bool has_git_entry(const fs::path& dir) {
    std::error_code ec;
    // A `.git` file (a worktree or submodule) counts as much as a folder.
    return fs::exists(fs::status(dir / ".git", ec));
}

std::string trim(std::string_view s) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

std::optional<std::string> parse_remote_basename(std::string_view url) {
    if (url.empty()) return std::nullopt;
    if (auto slash = url.rfind('/'); slash != std::string_view::npos) url.remove_prefix(slash + 1);
    if (auto colon = url.rfind(':'); colon != std::string_view::npos) url.remove_prefix(colon + 1);
    if (url.ends_with(".git")) url.remove_suffix(4);
    if (url.empty()) return std::nullopt;
    return std::string(url);
}

std::vector<std::string> derive_current_repo_names() {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return {};
    for (fs::path dir = cwd;; dir = dir.parent_path()) {
        if (has_git_entry(dir)) {
            auto repo = last_name_of(dir);
            if (!repo) break;
            std::vector<std::string> names{*repo};
            // The remote is asked from where we stand, not from the root just found.
            if (auto url = git_origin_url(cwd, dir)) {
                if (auto remote = parse_remote_basename(trim(*url)); remote && *remote != *repo) {
                    names.push_back(*remote);
                }
            }
            return names;
        }
        if (!dir.has_relative_path() || dir.parent_path() == dir) break;
    }
    if (auto own = last_name_of(cwd)) return {*own};
    return {};
}

bool add_project_names(InfoJson& record, const std::vector<std::string>& names) {
    auto& history = record.project_history;
    std::unordered_set<std::string> present(history.begin(), history.end());
    bool grew = false;
    for (const auto& name : names) {
        if (present.insert(name).second) {
            history.push_back(name);
            grew = true;
        }
    }
    return grew;
}

void append_project_history(std::string_view id, const std::vector<std::string>& names) {
    if (names.empty()) return;
    (void)update_record(id, [&](std::optional<InfoJson>& rec) {
        if (!rec || !add_project_names(*rec, names)) return RecordWrite::Skip;
        return RecordWrite::Write;
    });
}

bool perch_has_repo_history(std::string_view id, std::string_view name) {
    // An id the path helpers would refuse names no perch.
    if (!is_safe_component(id)) return false;
    auto rec = read_info_json(info_file(id));
    if (!rec) return false;
    const auto& h = rec->project_history;
    return std::find(h.begin(), h.end(), name) != h.end();
}

bool perch_has_any_repo_history(std::string_view id, const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return perch_has_repo_history(id, name); });
}

}  // namespace zarn
