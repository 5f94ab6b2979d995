#include "common/home/handoff.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/env.h"
#include "platform/exe_check.h"
#include "platform/file_text.h"
#include "platform/fs.h"
#include "util/version.h"

namespace zarn {

namespace fs = std::filesystem;

bool env_present(const char* name) {
    return platform::env_get(name).has_value();
}

std::optional<std::string> extract_install_path(const nlohmann::json& manifest) {
    if (!manifest.is_object()) return std::nullopt;
    auto plugins = manifest.find("plugins");
    if (plugins == manifest.end() || !plugins->is_object()) return std::nullopt;
    auto entries = plugins->find(PLUGIN_KEY);
    if (entries == plugins->end() || !entries->is_array() || entries->empty()) return std::nullopt;
    const auto& first = entries->front();
    if (!first.is_object()) return std::nullopt;
    auto install = first.find("installPath");
    if (install == first.end() || !install->is_string()) return std::nullopt;
    return install->get<std::string>();
}

std::optional<fs::path> installed_plugins_manifest() {
    fs::path claude;
    if (auto v = platform::env_get_nonempty("CLAUDE_CONFIG_DIR")) {
        claude = platform::u8path(*v);
    } else if (auto u = platform::env_get_nonempty("USERPROFILE")) {
        claude = platform::u8path(*u) / ".claude";
    } else if (auto h =
                   platform::is_windows() ? std::nullopt : platform::env_get_nonempty("HOME")) {
        claude = platform::u8path(*h) / ".claude";
    } else {
        return std::nullopt;
    }
    return claude / "plugins" / "installed_plugins.json";
}

namespace {

// Only a version newer than this build is worth moving to: handing over to the same or an older
// one gains nothing, and two copies of one version would keep handing over to each other.
bool names_newer_version(const fs::path& install) {
    fs::path folder = install;
    if (!folder.has_filename()) folder = folder.parent_path();
    const auto installed = parse_version(platform::path_to_utf8(folder.filename()));
    const auto own = parse_version(tool_version());
    return installed && own && *installed > *own;
}

}  // namespace

std::optional<fs::path> handoff_available(const HandoffSkipReport& report) {
    const auto manifest_path = installed_plugins_manifest();
    if (!manifest_path) return std::nullopt;
    auto text = read_utf8_file(*manifest_path);
    if (!text) return std::nullopt;
    const auto manifest = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (manifest.is_discarded()) return std::nullopt;
    const auto install = extract_install_path(manifest);
    // A NUL would cut the path short where the operating system reads it.
    if (!install || install->find('\0') != std::string::npos) return std::nullopt;

    const fs::path install_dir = platform::u8path(*install);
    if (!names_newer_version(install_dir)) return std::nullopt;

    const fs::path self = platform::current_exe();
    if (self.filename().empty()) return std::nullopt;
    const fs::path target = install_dir / self.filename();
    // A stale manifest must not make every poll defer to a program that is not there.
    std::error_code ec;
    if (!target.is_absolute() || !fs::exists(fs::symlink_status(target, ec))) return std::nullopt;
    if (is_same_file(target, self)) return std::nullopt;
    if (auto ok = platform::check_runnable_candidate(target); !ok) {
        if (report) report(target, ok.error().message);
        return std::nullopt;
    }
    return target;
}

bool is_same_file(const fs::path& a, const fs::path& b) {
    if (a == b) return true;
    std::error_code ea, eb;
    const fs::path ca = fs::canonical(a, ea);
    const fs::path cb = fs::canonical(b, eb);
    if (ea || eb) return false;
    return ca == cb;
}

}  // namespace zarn
