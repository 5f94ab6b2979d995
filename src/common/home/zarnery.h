#pragma once
// The home directory and the perch tree. Every call resolves afresh from the environment, so a
// change of MIVO_HOME takes effect at the next call. Directory operations create their folder
// when missing; file-path operations only build paths. A folder is made and checked once per
// process: later calls that resolve to the same path trust that first look.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zarn {

namespace fs = std::filesystem;

fs::path mivo_home();
// Makes the next call of each directory operation look at the disk again (for tests that
// remove or change a folder within one process).
void forget_checked_folders();
// Where the home is, without creating it (for the commands that only look).
fs::path mivo_home_path();
// The same, or nothing where mivo_home_path would stop the process (the environment names no
// home), for steps that must never fail.
std::optional<fs::path> mivo_home_if_named();
fs::path zarnery_dir();
fs::path perch_dir(std::string_view id);
fs::path info_file(std::string_view id);
fs::path ready_file(std::string_view id);
fs::path last_commune_epoch_path(std::string_view id);
fs::path psyche_dir();
fs::path echo_input_path(std::int64_t epoch);
fs::path status_dir();
fs::path pulse_dir();
fs::path bin_dir();

// Best effort: a missing perch folder or a failed write is ignored.
void write_last_commune_epoch(std::string_view id, std::int64_t epoch);

// Writes a uniquely named temporary file beside `path` and renames it over the name, so readers
// see the old or the new whole file and concurrent writers never mix. For the tool's own files: a
// symbolic link at `path` is replaced by the new file, never written through, and its target is
// left as it is. A regular file's mode carries over.
Status atomic_write_string(const fs::path& path, std::string_view contents);

std::string synthetic_session_id();
// The path as UTF-8 text; on Windows with every backslash written as a slash and the long-path
// prefix `\\?\` dropped. On POSIX the text is the path's own.
std::string to_forward_slash(const fs::path& path);
std::string encode_project_path(const fs::path& path);
fs::path claude_projects_root();

// True when `name` can be one path component of ours: not empty, not "." or "..", and free of
// separators and NUL (and ':' on Windows). Folder walkers skip names that fail this.
bool is_safe_component(std::string_view name);

// Joins a component after checking it with is_safe_component; stops the process otherwise.
fs::path join_component(const fs::path& base, std::string_view name);

}  // namespace zarn
