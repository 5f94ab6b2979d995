#pragma once
// Which repositories a perch has worked in: the `project_history` list of its info.json.
// Nothing here reports an error: a missing or damaged record reads as an empty history and is
// never written.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/home/perch_record.h"

namespace zarn {

// Names of the repository around the current directory: the folder that holds `.git` and, when
// different, the base name of its `origin` remote. Outside a repository, the current folder's
// own name. Runs `git` at most once.
std::vector<std::string> derive_current_repo_names();

// The last part of a remote URL (after the last '/', then after the last ':') without one
// trailing ".git"; nothing when that leaves an empty name.
std::optional<std::string> parse_remote_basename(std::string_view url);

// Appends to the record's history the names not yet present, in order; true when one was new.
bool add_project_names(InfoJson& record, const std::vector<std::string>& names);

// The same on the record of perch `id` (through `update_record`), rewritten only when a name was
// new.
void append_project_history(std::string_view id, const std::vector<std::string>& names);

bool perch_has_repo_history(std::string_view id, std::string_view name);
bool perch_has_any_repo_history(std::string_view id, const std::vector<std::string>& names);

}  // namespace zarn
