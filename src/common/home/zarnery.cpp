#include "common/home/zarnery.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "util/fatal.h"
#include "util/utf8.h"

namespace zarn {
namespace {

// POSIX stand-ins follow the Windows variables, so every Windows rule still holds when those
// are set.
bool posix_host() {
    return !platform::is_windows();
}

// The folders made or checked so far by this process, by their full path. Every command asks
// for the home and the perch tree many times over (each record, spool and marker path is built
// from them), and each ask used to look at the disk again. A path that differs (the environment
// changed, as unit tests do) is checked afresh.
struct CheckedFolders {
    std::mutex mutex;
    // The paths' text as the environment gave it: comparing it is cheaper than comparing the
    // paths part by part, and a differently written path is only checked once more.
    std::vector<fs::path::string_type> paths;
};

CheckedFolders& checked_folders() {
    static CheckedFolders folders;
    return folders;
}

bool already_checked(const fs::path& dir) {
    auto& folders = checked_folders();
    const std::lock_guard<std::mutex> lock(folders.mutex);
    return std::find(folders.paths.begin(), folders.paths.end(), dir.native()) !=
           folders.paths.end();
}

void mark_checked(const fs::path& dir) {
    auto& folders = checked_folders();
    const std::lock_guard<std::mutex> lock(folders.mutex);
    if (std::find(folders.paths.begin(), folders.paths.end(), dir.native()) ==
        folders.paths.end()) {
        folders.paths.push_back(dir.native());
    }
}

void make_folder_if_missing(const fs::path& dir, const std::string& stop_message) {
    std::error_code ec;
    // Only when nothing is there: whatever exists at the path is returned as it is.
    const auto st = fs::status(dir, ec);
    if (ec || !fs::exists(st)) {
        auto made = platform::create_private_dirs(dir);
        if (!made && !fs::is_directory(dir, ec)) stop(stop_message + ": " + made.error().message);
    }
}

fs::path ensure_dir(fs::path dir, const std::string& stop_message) {
    if (already_checked(dir)) return dir;
    make_folder_if_missing(dir, stop_message);
    mark_checked(dir);
    return dir;
}

// The home and the zarnery folder hold every record and spool: one that another user owns or
// may write to could be filled with records that point our commands anywhere.
fs::path ensure_trusted_dir(fs::path dir, const std::string& stop_message) {
    if (already_checked(dir)) return dir;
    make_folder_if_missing(dir, stop_message);
    if (auto trusted = platform::check_private_dir(dir); !trusted) {
        stop("zarn: " + trusted.error().message);
    }
    mark_checked(dir);
    return dir;
}

fs::path under_home(std::initializer_list<const char*> parts, const std::string& stop_message) {
    fs::path p = mivo_home();
    for (const char* part : parts) p /= part;
    return ensure_dir(p, stop_message);
}

}  // namespace

bool is_safe_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || c == '\0') return false;
        if (!posix_host() && c == ':') return false;
    }
    return true;
}

fs::path join_component(const fs::path& base, std::string_view name) {
    if (!is_safe_component(name)) {
        stop("refusing unsafe path component '" + utf8::lossy(name) + "'");
    }
    return base / platform::u8path(std::string(name));
}

namespace {

struct HomeChoice {
    fs::path path;
    const char* create_failure;
};

HomeChoice choose_home() {
    if (auto v = platform::env_get_nonempty("MIVO_HOME")) {
        return {platform::u8path(*v), "Failed to create MIVO_HOME directory"};
    }
    constexpr const char* FAILED = "Failed to create mivo home directory";
    if (auto v = platform::env_get_nonempty("LOCALAPPDATA")) {
        return {platform::u8path(*v) / "mivo", FAILED};
    }
    if (auto u = platform::env_get_nonempty("USERPROFILE")) {
        // An empty USERPROFILE would make the home relative to the current folder, so two
        // processes could disagree on where messages live: it counts as unset.
        return {platform::u8path(*u) / "AppData" / "Local" / "mivo", FAILED};
    }
    if (!posix_host()) {
        stop("LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not found");
    }
    if (auto x = platform::env_get_nonempty("XDG_DATA_HOME");
        x && platform::u8path(*x).is_absolute()) {
        return {platform::u8path(*x) / "mivo", FAILED};
    }
    if (auto h = platform::env_get_nonempty("HOME")) {
        return {platform::u8path(*h) / ".local" / "share" / "mivo", FAILED};
    }
    // Here the Windows variables are only the first of several places, and not the ones a user
    // of this system would set.
    stop("MIVO_HOME, XDG_DATA_HOME or HOME must be set: environment variable not found");
}

}  // namespace

void forget_checked_folders() {
    auto& folders = checked_folders();
    const std::lock_guard<std::mutex> lock(folders.mutex);
    folders.paths.clear();
}

fs::path mivo_home_path() {
    return choose_home().path;
}

std::optional<fs::path> mivo_home_if_named() {
    try {
        return choose_home().path;
    } catch (const Fatal&) {
        return std::nullopt;
    }
}

fs::path mivo_home() {
    const HomeChoice home = choose_home();
    return ensure_trusted_dir(home.path, home.create_failure);
}

fs::path zarnery_dir() {
    return ensure_trusted_dir(mivo_home() / "zarnery", "Failed to create zarnery directory");
}
fs::path psyche_dir() {
    return under_home({"psyches", "tracked"}, "Failed to create psyche directory");
}
fs::path status_dir() {
    return under_home({"status"}, "Failed to create status directory");
}
fs::path pulse_dir() {
    return under_home({"pulses"}, "Failed to create pulse directory");
}
fs::path bin_dir() {
    return under_home({"bin"}, "Failed to create bin dir");
}

fs::path perch_dir(std::string_view id) {
    return join_component(zarnery_dir(), id);
}
fs::path info_file(std::string_view id) {
    return perch_dir(id) / "info.json";
}
fs::path ready_file(std::string_view id) {
    return perch_dir(id) / "ready";
}
fs::path last_commune_epoch_path(std::string_view id) {
    return perch_dir(id) / ".last-commune-epoch";
}

fs::path echo_input_path(std::int64_t epoch) {
    return psyche_dir() / ("echo-input-" + std::to_string(epoch) + ".jsonl");
}

void write_last_commune_epoch(std::string_view id, std::int64_t epoch) {
    (void)atomic_write_string(last_commune_epoch_path(id), std::to_string(epoch));
}

Status atomic_write_string(const fs::path& path, std::string_view contents) {
    static std::atomic<unsigned> counter{0};
    // The temporary lies beside the name itself and is renamed over it: a link at the name is
    // replaced, never followed, so what it names is never written (platform/fs.h says why the
    // tool's own files are written so).
    std::string name = platform::path_to_utf8(path.filename());
    if (name.empty()) name = "epoch";
    const fs::path tmp =
        path.parent_path() / platform::u8path(name + "." + std::to_string(platform::current_pid()) +
                                              "." + std::to_string(counter.fetch_add(1)) + ".tmp");
    auto fail = [&](const std::string& what) -> Status {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return make_error(ErrorKind::Io, what);
    };
    {
        // A file of this name can only be left over from a dead process that had our pid.
        std::error_code ignored;
        fs::remove(tmp, ignored);
    }
    if (auto w = platform::write_new_private_file(tmp, contents); !w)
        return fail(w.error().message);
    // A mode the user gave the file carries over; a link's target's mode is none of the file's.
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (!ec && fs::is_regular_file(st))
        fs::permissions(tmp, st.permissions(), fs::perm_options::replace, ec);
    if (auto r = platform::replace_file(tmp, path); !r) return fail(r.error().message);
    return {};
}

std::string synthetic_session_id() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    if (ns < 0) stop("System clock before UNIX epoch");
    return std::to_string(static_cast<unsigned long long>(ns)) + "-" +
           std::to_string(platform::current_pid());
}

std::string to_forward_slash(const fs::path& path) {
    std::string s = platform::path_to_utf8(path);
    // Elsewhere a backslash is part of a name, and turning it into a separator would name
    // another folder.
    if (!platform::is_windows()) return s;
    for (char& c : s) {
        if (c == '\\') c = '/';
    }
    if (s.size() >= 4 && s.compare(0, 4, "//?/") == 0) s.erase(0, 4);
    return s;
}

std::string encode_project_path(const fs::path& path) {
    std::string out;
    for (char32_t cp : utf8::code_points(platform::path_to_utf8(path))) {
        const bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
                          (cp >= '0' && cp <= '9') || cp == '-';
        out += keep ? static_cast<char>(cp) : '-';
    }
    return out;
}

fs::path claude_projects_root() {
    if (auto v = platform::env_get_nonempty("CLAUDE_CONFIG_DIR"))
        return platform::u8path(*v) / "projects";
    if (auto u = platform::env_get_nonempty("USERPROFILE")) {
        return platform::u8path(*u) / ".claude" / "projects";
    }
    if (!posix_host()) {
        stop(
            "USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset: environment variable "
            "not found");
    }
    if (auto h = platform::env_get_nonempty("HOME"))
        return platform::u8path(*h) / ".claude" / "projects";
    stop("CLAUDE_CONFIG_DIR or HOME must be set: environment variable not found");
}

}  // namespace zarn
