#include "common/host/settings_sync.h"

#include <cstdio>

#include "common/home/zarnery.h"
#include "common/host/env_file.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "util/utf8.h"

namespace zarn {

namespace {

void report(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace

std::optional<nlohmann::ordered_json> compute_settings_update(const nlohmann::ordered_json& current,
                                                              const std::string& zarn,
                                                              const std::string& live) {
    if (!current.is_object()) return std::nullopt;
    auto env = current.find("env");
    if (env != current.end() && env->is_object()) {
        auto z = env->find("ZARN");
        auto l = env->find("LIVE");
        if (z != env->end() && z->is_string() && z->get_ref<const std::string&>() == zarn && l != env->end() &&
            l->is_string() && l->get_ref<const std::string&>() == live) {
            return std::nullopt;
        }
    }
    nlohmann::ordered_json updated = current;
    nlohmann::ordered_json& slot = updated["env"];
    if (!slot.is_object()) slot = nlohmann::ordered_json::object();
    slot["ZARN"] = zarn;
    slot["LIVE"] = live;
    return updated;
}

std::optional<std::filesystem::path> settings_file_path() {
    if (auto dir = platform::env_get_nonempty("CLAUDE_CONFIG_DIR")) {
        return platform::u8path(*dir) / "settings.json";
    }
    auto home = platform::env_get("USERPROFILE");
    if (!home) home = platform::env_get("HOME");
    if (!home || home->empty()) return std::nullopt;
    return platform::u8path(*home) / ".claude" / "settings.json";
}

std::string settings_text(const nlohmann::ordered_json& value) { return value.dump(2); }

void sync_settings_json() {
    auto env_path = env_file_path();
    if (!env_path) return;
    auto env_text = platform::read_file(*env_path);
    if (!env_text || !utf8::is_valid(*env_text)) return;
    auto zarn = parse_zarn_from_env_file(*env_text);
    if (!zarn) return;
    const std::string live = *zarn + " live";

    auto path = settings_file_path();
    if (!path) return report("[zarn] settings.json sync: no home dir");
    auto text = platform::read_file(*path);
    if (!text || !utf8::is_valid(*text)) return report("[zarn] settings.json sync: file missing, skipping");
    auto current = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (current.is_discarded() || !current.is_object()) {
        return report("[zarn] settings.json sync: malformed JSON, skipping");
    }
    auto updated = compute_settings_update(current, *zarn, live);
    if (!updated) return;
    std::string out;
    try {
        out = settings_text(*updated);
    } catch (const std::exception& e) {
        return report(std::string("[zarn] settings.json sync: serialize failed: ") + e.what());
    }
    // A whole new file renamed into place: a write that dies half-way must not cost the user
    // their settings. A linked settings.json stays a link and keeps its mode.
    if (auto w = atomic_write_string(*path, out); !w) {
        return report("[zarn] settings.json sync: write failed: " + w.error().message);
    }
    report("[zarn] synced settings.json env: ZARN=" + *zarn + " LIVE=" + live);
}

}  // namespace zarn
