#include "common/host/version_trampoline.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/home/candidate_build.h"
#include "common/home/zarnery.h"
#include "common/host/env_file.h"
#include "common/host/hook_input.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "util/utf8.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

bool present_quietly(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

std::string unique_suffix() {
    static std::atomic<unsigned> counter{0};
    std::string suffix(1, '.');
    suffix.append(std::to_string(platform::current_pid())).push_back('.');
    return suffix.append(std::to_string(counter.fetch_add(1)));
}

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The pid in "<pid>.<n>.tmp", the name a switch gives its copy beside the target; nothing for
// any other name.
std::optional<std::uint32_t> copy_writer_pid(std::string_view rest) {
    constexpr std::string_view TAIL = ".tmp";
    if (rest.size() <= TAIL.size() || rest.substr(rest.size() - TAIL.size()) != TAIL) return {};
    rest.remove_suffix(TAIL.size());
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos || !all_digits(rest.substr(0, dot)) ||
        !all_digits(rest.substr(dot + 1)) || dot > 10) {
        return std::nullopt;
    }
    const unsigned long long pid = std::stoull(std::string(rest.substr(0, dot)));
    if (pid > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(pid);
}

// What earlier switches left beside the target: files a switch on Windows moved aside, each
// removed once nothing runs it (a running one cannot be removed there), and copies whose switch
// ended before moving them into place. A copy is removed only once the process that writes it
// is gone: a switch running now may be just about to move it.
void remove_switch_leftovers(const fs::path& target) {
    const std::string stem = platform::path_to_utf8(target.filename()) + ".";
    std::error_code ec;
    for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = platform::path_to_utf8(it->path().filename());
        if (name.size() <= stem.size() + 4 || name.rfind(stem, 0) != 0) continue;
        bool stale = name.compare(name.size() - 4, 4, ".old") == 0;
        if (auto writer = copy_writer_pid(std::string_view(name).substr(stem.size()))) {
            stale = *writer != platform::current_pid() && !platform::process_alive(*writer);
        }
        if (stale) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

void append_exe_lines(const std::string& new_exe) {
    auto zarn_line = export_line("ZARN", new_exe);
    auto live_line = export_line("LIVE", new_exe + " live");
    if (!zarn_line || !live_line) return;
    (void)append_to_env_file(*zarn_line + *live_line);
}

}  // namespace

std::optional<InstallLayout> split_install_layout(std::string_view exe_text) {
    const std::size_t last = exe_text.rfind('/');
    if (last == std::string_view::npos || last == 0) return std::nullopt;
    const std::size_t second = exe_text.rfind('/', last - 1);
    if (second == std::string_view::npos) return std::nullopt;
    return InstallLayout{std::string(exe_text.substr(0, second)),
                         std::string(exe_text.substr(second + 1, last - second - 1)),
                         std::string(exe_text.substr(last + 1))};
}

std::optional<std::string> find_newer_version(const InstallLayout& layout,
                                              const CandidateSkipReport& report) {
    const auto running = parse_version(layout.running_name);
    if (!running) return std::nullopt;
    const fs::path plugin = platform::u8path(layout.plugin_dir);
    struct Sibling {
        Version version;
        std::string name;
    };
    std::vector<Sibling> newer;
    std::error_code ec;
    fs::directory_iterator it(plugin, ec);
    if (ec) return std::nullopt;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = platform::path_to_utf8(it->path().filename());
        auto version = parse_version(name);
        if (!version || *version <= *running) continue;
        const fs::path dir = plugin / platform::u8path(name);
        if (present_quietly(dir / ".orphaned_at")) continue;
        if (present_quietly(dir / platform::u8path(layout.exe_name)))
            newer.push_back({*version, name});
    }
    // Newest first, the first listed first among equals; the first whose file counts wins.
    std::stable_sort(newer.begin(), newer.end(),
                     [](const Sibling& a, const Sibling& b) { return a.version > b.version; });
    for (const auto& sibling : newer) {
        const fs::path exe =
            plugin / platform::u8path(sibling.name) / platform::u8path(layout.exe_name);
        auto ok = check_candidate_build(exe, sibling.name);
        if (ok) return sibling.name;
        if (report) report(exe, ok.error().message);
    }
    return std::nullopt;
}

Status replace_with_copy(const fs::path& source, const fs::path& target, const CopyCheck& check) {
    const std::string base = platform::path_to_utf8(target.filename()) + unique_suffix();
    const fs::path tmp = target.parent_path() / platform::u8path(base + ".tmp");
    const fs::path aside = target.parent_path() / platform::u8path(base + ".old");
    // On the disk before it is renamed over the target: after a crash of the system the target's
    // name must lead to the whole old file or the whole new one, never to an empty file.
    Status checked = platform::copy_to_new_private_file(source, tmp, platform::Durability::Synced);
    // The copy itself is what will run, so it is the copy that must pass.
    if (checked && check) checked = check(tmp);
    if (!checked) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return checked;
    }
    remove_switch_leftovers(target);
    if (auto r = platform::replace_running_file(tmp, target, aside); !r) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return r;
    }
    // The new name on the disk too; the switch has happened either way.
    (void)platform::sync_folder(target.parent_path());
    remove_switch_leftovers(target);
    return {};
}

void version_trampoline_at(std::string_view exe_text) {
    auto layout = split_install_layout(exe_text);
    if (!layout) return;
    auto newer = find_newer_version(*layout, [](const fs::path& exe, const std::string& why) {
        // In the form the env file would have named it.
        std::string text = platform::path_to_utf8(exe);
        if (platform::is_windows()) std::replace(text.begin(), text.end(), '\\', '/');
        std::fprintf(stderr, "[zarn] version trampoline: skipping %s: %s\n", text.c_str(),
                     why.c_str());
    });
    std::fflush(stderr);
    if (!newer) return;

    std::string new_exe = layout->plugin_dir + "/" + *newer + "/" + layout->exe_name;
    // Windows paths are written with forward slashes; elsewhere a backslash is part of a name.
    if (platform::is_windows()) std::replace(new_exe.begin(), new_exe.end(), '\\', '/');

    const fs::path plugin = platform::u8path(layout->plugin_dir);
    const fs::path from_dir = plugin / platform::u8path(*newer);
    const fs::path to_dir = plugin / platform::u8path(layout->running_name);
    const fs::path exe_name = platform::u8path(layout->exe_name);
    // The running file is replaced first, by a copy that answered as the newer version, and the
    // env file (which settings.json follows) names the newer one only after that: a failed or
    // bad copy leaves the session on what it runs now, never on a file half there.
    const std::string version = *newer;
    if (auto r = replace_with_copy(from_dir / exe_name, to_dir / exe_name,
                                   [&version](const fs::path& copy) {
                                       // A copy under a name of its own is never looked at again:
                                       // nothing to keep.
                                       return check_candidate_build(copy, version,
                                                                    CandidateMemory::NotKept);
                                   });
        !r) {
        std::fprintf(stderr, "[zarn] version trampoline: backfill binary failed: %s\n",
                     r.error().message.c_str());
        std::fflush(stderr);
        return;
    }
    append_exe_lines(new_exe);
    std::fprintf(stderr, "[zarn] version trampoline: upgrading from %s to %s\n",
                 layout->running_name.c_str(), newer->c_str());

    const fs::path hooks_from = from_dir / "hooks" / "hooks.json";
    if (present_quietly(hooks_from)) {
        (void)platform::create_private_dirs(to_dir / "hooks");
        if (auto r = replace_with_copy(hooks_from, to_dir / "hooks" / "hooks.json"); !r) {
            std::fprintf(stderr, "[zarn] version trampoline: backfill hooks.json failed: %s\n",
                         r.error().message.c_str());
        }
    }
    std::fflush(stderr);
}

void version_trampoline() {
    if (auto exe = current_executable_text()) version_trampoline_at(*exe);
}

}  // namespace zarn
