#include "common/host/version_trampoline.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "common/home/zarnery.h"
#include "common/host/env_file.h"
#include "common/host/hook_input.h"
#include "platform/fs.h"
#include "util/utf8.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint32_t> parse_part(std::string_view part) {
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

bool exists_quietly(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

std::string unique_suffix() {
    static std::atomic<unsigned> counter{0};
    std::string suffix(1, '.');
    suffix.append(std::to_string(platform::current_pid())).push_back('.');
    return suffix.append(std::to_string(counter.fetch_add(1)));
}

// Files a switch on Windows left beside the executable; each is removed once nothing runs it.
void remove_moved_aside(const fs::path& target) {
    const std::string stem = platform::path_to_utf8(target.filename()) + ".";
    std::error_code ec;
    for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = platform::path_to_utf8(it->path().filename());
        if (name.size() > stem.size() + 4 && name.rfind(stem, 0) == 0 &&
            name.compare(name.size() - 4, 4, ".old") == 0) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

void rewrite_env_file(const std::string& new_exe) {
    auto path = env_file_path();
    if (!path) return;
    auto text = platform::read_file(*path);
    if (!text || !utf8::is_valid(*text)) return;
    auto rewritten = rewrite_exe_lines(*text, new_exe);
    if (!rewritten) return;
    (void)atomic_write_string(*path, *rewritten);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    std::uint32_t parts[3];
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = text.find('.');
        const bool last = i == 2;
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        auto part = parse_part(last ? text : text.substr(0, dot));
        if (!part) return std::nullopt;
        parts[i] = *part;
        if (!last) text.remove_prefix(dot + 1);
    }
    return Version{parts[0], parts[1], parts[2]};
}

std::optional<InstallLayout> split_install_layout(std::string_view exe_text) {
    const std::size_t last = exe_text.rfind('/');
    if (last == std::string_view::npos || last == 0) return std::nullopt;
    const std::size_t second = exe_text.rfind('/', last - 1);
    if (second == std::string_view::npos) return std::nullopt;
    return InstallLayout{std::string(exe_text.substr(0, second)),
                         std::string(exe_text.substr(second + 1, last - second - 1)),
                         std::string(exe_text.substr(last + 1))};
}

std::optional<std::string> find_newer_version(const InstallLayout& layout) {
    auto best = parse_version(layout.running_name);
    if (!best) return std::nullopt;
    const fs::path plugin = platform::u8path(layout.plugin_dir);
    std::optional<std::string> best_dir;
    std::error_code ec;
    fs::directory_iterator it(plugin, ec);
    if (ec) return std::nullopt;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = platform::path_to_utf8(it->path().filename());
        auto version = parse_version(name);
        if (!version) continue;
        const fs::path dir = plugin / platform::u8path(name);
        if (exists_quietly(dir / ".orphaned_at")) continue;
        if (*version > *best && exists_quietly(dir / platform::u8path(layout.exe_name))) {
            best = version;
            best_dir = name;
        }
    }
    return best_dir;
}

Status replace_with_copy(const fs::path& source, const fs::path& target) {
    const std::string base = platform::path_to_utf8(target.filename()) + unique_suffix();
    const fs::path tmp = target.parent_path() / platform::u8path(base + ".tmp");
    const fs::path aside = target.parent_path() / platform::u8path(base + ".old");
    std::error_code ec;
    fs::copy_file(source, tmp, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
        const auto perms = fs::status(source, ec).permissions();
        if (!ec) fs::permissions(tmp, perms, fs::perm_options::replace, ec);
    }
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return make_error(ErrorKind::Io, ec.message());
    }
    remove_moved_aside(target);
    if (auto r = platform::replace_running_file(tmp, target, aside); !r) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return r;
    }
    remove_moved_aside(target);
    return {};
}

void version_trampoline_at(std::string_view exe_text) {
    auto layout = split_install_layout(exe_text);
    if (!layout) return;
    auto newer = find_newer_version(*layout);
    if (!newer) return;

    std::string new_exe = layout->plugin_dir + "/" + *newer + "/" + layout->exe_name;
    std::replace(new_exe.begin(), new_exe.end(), '\\', '/');
    rewrite_env_file(new_exe);
    std::fprintf(stderr, "[zarn] version trampoline: upgrading from %s to %s\n", layout->running_name.c_str(),
                 newer->c_str());

    const fs::path plugin = platform::u8path(layout->plugin_dir);
    const fs::path from_dir = plugin / platform::u8path(*newer);
    const fs::path to_dir = plugin / platform::u8path(layout->running_name);
    const fs::path exe_name = platform::u8path(layout->exe_name);
    if (exists_quietly(from_dir / exe_name)) {
        if (auto r = replace_with_copy(from_dir / exe_name, to_dir / exe_name); !r) {
            std::fprintf(stderr, "[zarn] version trampoline: backfill binary failed: %s\n",
                         r.error().message.c_str());
        }
    }
    const fs::path hooks_from = from_dir / "hooks" / "hooks.json";
    if (exists_quietly(hooks_from)) {
        std::error_code ignored;
        fs::create_directories(to_dir / "hooks", ignored);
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
