#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/home/handoff.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/test_env.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::write_file;

TEST(Handoff, InstallPathFollowsOnePathThroughTheManifest) {
    const json good = {{"version", 2},
                       {"plugins",
                        {{"mivo@quorl", json::array({{{"installPath", "/path/to/mivo"},
                                                      {"version", "1.8.5"}}})}}}};
    EXPECT_EQ(extract_install_path(good), "/path/to/mivo");

    json second_ignored = good;
    second_ignored["plugins"]["mivo@quorl"].push_back({{"installPath", "/other"}});
    EXPECT_EQ(extract_install_path(second_ignored), "/path/to/mivo");

    const std::vector<std::pair<std::string, json>> none = {
        {"empty array", {{"plugins", {{"mivo@quorl", json::array()}}}}},
        {"other plugin only",
         {{"plugins", {{"other@x", json::array({{{"installPath", "/p"}}})}}}}},
        {"plugins not an object", {{"plugins", "not an object"}}},
        {"no plugins", {{"version", 2}}},
        {"entry without installPath",
         {{"plugins", {{"mivo@quorl", json::array({{{"version", "1.8.5"}}})}}}}},
        {"installPath not a string",
         {{"plugins", {{"mivo@quorl", json::array({{{"installPath", 5}}})}}}}},
        {"entries not an array",
         {{"plugins", {{"mivo@quorl", {{"installPath", "/p"}}}}}}},
        {"first element not an object",
         {{"plugins", {{"mivo@quorl", json::array({"/p"})}}}}},
        {"manifest is a list", json::array({1})},
    };
    for (const auto& [name, manifest] : none) {
        EXPECT_EQ(extract_install_path(manifest), std::nullopt) << name;
    }
}

class HandoffFiles : public testing::HomeTest {};

TEST_F(HandoffFiles, SameFileTable) {
    const fs::path dir = tmp() / "d";
    write_file(dir / "x.exe", "x");
    write_file(dir / "y.exe", "y");
    struct Case {
        fs::path a, b;
        bool same;
    };
    const std::vector<Case> cases = {
        {"/some/path/zarn.exe", "/some/path/zarn.exe", true},  // equal paths, nothing there
        {"/nonexistent/a/zarn.exe", "/nonexistent/b/zarn.exe", false},
        {dir / "x.exe", dir / "." / "x.exe", true},
        {dir / "x.exe", dir / "y.exe", false},
        {dir / "x.exe", dir / "missing.exe", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_same_file(c.a, c.b), c.same) << c.a << " vs " << c.b;
    }
}

TEST_F(HandoffFiles, ManifestLocationFollowsTheClaudeFolder) {
    const std::string user = platform::path_to_utf8(tmp() / "user");
    EXPECT_EQ(installed_plugins_manifest(),
              platform::is_windows()
                  ? std::nullopt
                  : std::optional(tmp() / "user" / ".claude" / "plugins" / "installed_plugins.json"));

    platform::env_set("USERPROFILE", "");  // empty counts as unset
    platform::env_set("CLAUDE_CONFIG_DIR", "");
    if (!platform::is_windows()) {
        EXPECT_EQ(installed_plugins_manifest(),
                  tmp() / "user" / ".claude" / "plugins" / "installed_plugins.json");
    }
    platform::env_set("USERPROFILE", platform::path_to_utf8(tmp() / "profile"));
    EXPECT_EQ(installed_plugins_manifest(),
              tmp() / "profile" / ".claude" / "plugins" / "installed_plugins.json");
    platform::env_set("CLAUDE_CONFIG_DIR", platform::path_to_utf8(tmp() / "cfg"));
    EXPECT_EQ(installed_plugins_manifest(), tmp() / "cfg" / "plugins" / "installed_plugins.json");
}

// The manifest names `install` as the plugin's folder.
void write_manifest(const fs::path& claude_dir, const std::string& install) {
    const json manifest = {
        {"version", 2},
        {"plugins", {{"mivo@quorl", json::array({{{"installPath", install}, {"version", "9.9.9"}}})}}}};
    write_file(claude_dir / "plugins" / "installed_plugins.json", manifest.dump());
}

TEST_F(HandoffFiles, AvailableOnlyForAnotherExistingExecutable) {
    const fs::path claude = tmp() / "claude";
    platform::env_set("CLAUDE_CONFIG_DIR", platform::path_to_utf8(claude));
    const fs::path self = platform::current_exe();
    ASSERT_FALSE(self.empty());

    EXPECT_EQ(handoff_available(), std::nullopt) << "no manifest";

    const fs::path newer = tmp() / "mivo" / "9.9.9";
    write_file(newer / self.filename(), "another build");
    write_manifest(claude, platform::path_to_utf8(newer));
    EXPECT_EQ(handoff_available(), newer / self.filename());

    struct Case {
        std::string name;
        std::string install;
    };
    const std::vector<Case> none = {
        {"own executable", platform::path_to_utf8(self.parent_path())},
        {"own executable through a dot", platform::path_to_utf8(self.parent_path() / ".")},
        {"missing file", platform::path_to_utf8(tmp() / "mivo" / "gone")},
        {"relative install path", "mivo/9.9.9"},
        {"empty install path", ""},
        {"a folder of that name", platform::path_to_utf8(tmp() / "folders")},
        {"embedded NUL", platform::path_to_utf8(newer) + std::string(1, '\0') + "x"},
    };
    fs::create_directories(tmp() / "folders" / self.filename());
    for (const auto& c : none) {
        write_manifest(claude, c.install);
        EXPECT_EQ(handoff_available(), std::nullopt) << c.name;
    }

    write_file(claude / "plugins" / "installed_plugins.json", "{broken");
    EXPECT_EQ(handoff_available(), std::nullopt) << "malformed manifest";
}

TEST(HandoffEnv, MarkersCountByPresenceAlone) {
    testing::clean_environment();
    for (const char* name : {HANDOFF_CHILD_ENV, TRAMPOLINE_GUARD_ENV}) {
        EXPECT_FALSE(env_present(name)) << name;
        platform::env_set(name, "");
        EXPECT_TRUE(env_present(name)) << name;
        platform::env_set(name, "0");
        EXPECT_TRUE(env_present(name)) << name;
        platform::env_unset(name);
    }
    EXPECT_STREQ(UNDER_WRAPPER_ENV, "ZARN_UNDER_WRAPPER");
    EXPECT_STREQ(WRAPPER_HANDOFF_ENV, "MIVO_WRAPPER_HANDOFF");
    EXPECT_STREQ(HANDOFF_CHILD_ENV, "ZARN_HANDOFF_CHILD");
    EXPECT_STREQ(TRAMPOLINE_GUARD_ENV, "MIVO_TRAMPOLINE_GUARD");
}

}  // namespace
}  // namespace zarn
