/*
 * Checks how the handoff code finds another build of the running executable to pass control to.
 * extract_install_path reads one install folder out of a plugins manifest.
 * installed_plugins_manifest places that manifest from environment variables, and is_same_file
 * compares two paths. handoff_available combines these with a version taken from the folder name,
 * and sends the builds it refuses to run to an optional report callback. The file tests run in a
 * HomeTest temporary home, build manifests with write_manifest and executables with install_copy.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "common/home/handoff.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/test_env.h"
#include "support/unrunnable.h"
#include "util/version.h"

namespace zarn {
namespace handoff_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::write_file;

// Only the first array element under the "mivo@quorl" key is read, and its installPath must be a
// string; every case in `none` breaks one link of that chain and must give nullopt.
TEST(Handoff, InstallPathFollowsOnePathThroughTheManifest) {
    const json good = {
        {"version", 2},
        {"plugins",
         {{"mivo@quorl",
           json::array({{{"installPath", "/path/to/mivo"}, {"version", "1.8.5"}}})}}}};
    EXPECT_EQ(extract_install_path(good), "/path/to/mivo");

    // A second entry with a different installPath is appended, and the result must stay the first
    // entry's path.
    json second_ignored = good;
    second_ignored["plugins"]["mivo@quorl"].push_back({{"installPath", "/other"}});
    EXPECT_EQ(extract_install_path(second_ignored), "/path/to/mivo");

    const std::vector<std::pair<std::string, json>> none = {
        {"empty array", {{"plugins", {{"mivo@quorl", json::array()}}}}},
        {"other plugin only", {{"plugins", {{"other@x", json::array({{{"installPath", "/p"}}})}}}}},
        {"plugins not an object", {{"plugins", "not an object"}}},
        {"no plugins", {{"version", 2}}},
        {"entry without installPath",
         {{"plugins", {{"mivo@quorl", json::array({{{"version", "1.8.5"}}})}}}}},
        {"installPath not a string",
         {{"plugins", {{"mivo@quorl", json::array({{{"installPath", 5}}})}}}}},
        {"entries not an array", {{"plugins", {{"mivo@quorl", {{"installPath", "/p"}}}}}}},
        {"first element not an object", {{"plugins", {{"mivo@quorl", json::array({"/p"})}}}}},
        {"manifest is a list", json::array({1})},
    };
    // The case name goes into each failure message, so the shape that broke can be identified.
    for (const auto& [name, manifest] : none) {
        EXPECT_EQ(extract_install_path(manifest), std::nullopt) << name;
    }
}

class HandoffFiles : public testing::HomeTest {};

TEST_F(HandoffFiles, SameFileTable) {
    // Two real files give the later cases something that exists to compare.
    const fs::path dir = tmp() / "d";
    write_file(dir / "x.exe", "x");
    write_file(dir / "y.exe", "y");
    struct Case {
        fs::path a, b;
        bool same;
    };
    // Identical path text counts as the same file even where nothing exists, while two different
    // nonexistent paths do not. For real files a "." component still matches, and a comparison
    // with a file that does not exist is false.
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
    // In the fixture's environment the manifest is found under tmp()/user/.claude on POSIX and not
    // found at all on Windows.
    EXPECT_EQ(installed_plugins_manifest(),
              platform::is_windows() ? std::nullopt
                                     : std::optional(tmp() / "user" / ".claude" / "plugins" /
                                                     "installed_plugins.json"));

    platform::env_set("USERPROFILE", "");  // empty counts as unset
    platform::env_set("CLAUDE_CONFIG_DIR", "");
    // On Windows nothing is checked here; the first expectation already showed that no manifest is
    // found there without a USERPROFILE.
    if (!platform::is_windows()) {
        EXPECT_EQ(installed_plugins_manifest(),
                  tmp() / "user" / ".claude" / "plugins" / "installed_plugins.json");
    }
    // A non-empty USERPROFILE gives <profile>/.claude/plugins/installed_plugins.json on every
    // platform.
    platform::env_set("USERPROFILE", platform::path_to_utf8(tmp() / "profile"));
    EXPECT_EQ(installed_plugins_manifest(),
              tmp() / "profile" / ".claude" / "plugins" / "installed_plugins.json");
    // CLAUDE_CONFIG_DIR takes precedence over USERPROFILE and stands for the whole .claude folder,
    // so the result has no .claude component.
    platform::env_set("CLAUDE_CONFIG_DIR", platform::path_to_utf8(tmp() / "cfg"));
    EXPECT_EQ(installed_plugins_manifest(), tmp() / "cfg" / "plugins" / "installed_plugins.json");
}

// The manifest names `install` as the plugin's folder.
void write_manifest(const fs::path& claude_dir, const std::string& install) {
    // The entry's own "version" field is always 9.9.9, so the version test below changes only the
    // folder name.
    const json manifest = {
        {"version", 2},
        {"plugins",
         {{"mivo@quorl", json::array({{{"installPath", install}, {"version", "9.9.9"}}})}}}};
    write_file(claude_dir / "plugins" / "installed_plugins.json", manifest.dump());
}

using testing::RUNNABLE;

// A build of the tool installed at `dir`.
fs::path install_copy(const fs::path& dir, const fs::path& name) {
    // The file holds plain text; only its name and its RUNNABLE permissions are prepared here.
    write_file(dir / name, "another build");
    fs::permissions(dir / name, RUNNABLE);
    return dir / name;
}

// Collects each report call as "path: why", so a test can check that nothing was reported or that
// exactly the expected line was.
struct Skipped {
    std::vector<std::string> lines;
    HandoffSkipReport report() {
        // The lambda captures `this`, so the Skipped object must outlive every call made through
        // the returned report.
        return [this](const fs::path& exe, const std::string& why) {
            lines.push_back(platform::path_to_utf8(exe) + ": " + why);
        };
    }
};

TEST_F(HandoffFiles, AvailableOnlyForAnotherExistingExecutable) {
    const fs::path claude = tmp() / "claude";
    platform::env_set("CLAUDE_CONFIG_DIR", platform::path_to_utf8(claude));
    const fs::path self = platform::current_exe();
    ASSERT_FALSE(self.empty());

    // CLAUDE_CONFIG_DIR points at a folder that has no manifest yet, so there is no target.
    EXPECT_EQ(handoff_available(), std::nullopt) << "no manifest";

    const fs::path newer = tmp() / "mivo" / "9.9.9";
    // The copy takes the running executable's own file name inside a folder named 9.9.9.
    install_copy(newer, self.filename());
    write_manifest(claude, platform::path_to_utf8(newer));
    Skipped skipped;
    EXPECT_EQ(handoff_available(skipped.report()), newer / self.filename());
    // A trailing slash on installPath still yields the path without the slash.
    write_manifest(claude, platform::path_to_utf8(newer) + "/");
    EXPECT_EQ(handoff_available(skipped.report()), newer / self.filename()) << "trailing slash";
    EXPECT_TRUE(skipped.lines.empty());

    struct Case {
        std::string name;
        std::string install;
    };
    // Each of these is refused without a report line: the running executable's own folder (also
    // through "."), a folder with no copy, a relative or empty path, and a path with an embedded
    // NUL byte.
    const std::vector<Case> none = {
        {"own executable", platform::path_to_utf8(self.parent_path())},
        {"own executable through a dot", platform::path_to_utf8(self.parent_path() / ".")},
        {"missing file", platform::path_to_utf8(tmp() / "mivo" / "9.9.8")},
        {"relative install path", "mivo/9.9.9"},
        {"empty install path", ""},
        {"embedded NUL", platform::path_to_utf8(newer) + std::string(1, '\0') + "x"},
    };
    for (const auto& c : none) {
        write_manifest(claude, c.install);
        EXPECT_EQ(handoff_available(skipped.report()), std::nullopt) << c.name;
    }
    EXPECT_TRUE(skipped.lines.empty());

    // Malformed JSON gives nullopt, checked here without any report callback.
    write_file(claude / "plugins" / "installed_plugins.json", "{broken");
    EXPECT_EQ(handoff_available(), std::nullopt) << "malformed manifest";
}

// Only an install whose folder names a version newer than this build is handed over to.
TEST_F(HandoffFiles, OnlyAStrictlyNewerVersionIsHandedOverTo) {
    const fs::path claude = tmp() / "claude";
    platform::env_set("CLAUDE_CONFIG_DIR", platform::path_to_utf8(claude));
    const fs::path self = platform::current_exe();
    // The parse result is dereferenced without a check, so tool_version() must parse.
    const Version own = *parse_version(tool_version());
    const auto text = [](const Version& v) {
        return std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
               std::to_string(v.patch);
    };
    struct Case {
        std::string folder;
        bool hands_over;
    };
    // Example with own = 1.2.3: "1.2.3" and "01.2.3" compare equal and are refused. "1.2.4",
    // "1.3.0", "2.0.0" and "+2.0.0" hand over. "0.0.0", words and "2.0.0-beta" are refused.
    std::vector<Case> cases = {
        {text(own), false},
        {std::string("0").append(text(own)), false},  // the same version written differently
        {text({own.major, own.minor, own.patch + 1}), true},
        {text({own.major, own.minor + 1, 0}), true},
        {text({own.major + 1, 0, 0}), true},
        {std::string("+").append(text({own.major + 1, 0, 0})), true},
        {"0.0.0", false},
        {"newer", false},
        {"latest", false},
        {text({own.major + 1, 0, 0}) + "-beta", false},
    };
    // Older builds, where this version has any.
    if (own.patch > 0) cases.push_back({text({own.major, own.minor, own.patch - 1}), false});
    // Older cases are added only when they can be formed without going below zero; own = 0.4.0,
    // for example, adds neither case.
    if (own.major > 0) cases.push_back({text({own.major - 1, 999, 999}), false});
    for (const auto& c : cases) {
        // Each case has its own folder, but write_manifest overwrites the one manifest, so only
        // the current folder is seen.
        const fs::path dir = tmp() / "plugin" / c.folder;
        const fs::path exe = install_copy(dir, self.filename());
        write_manifest(claude, platform::path_to_utf8(dir));
        EXPECT_EQ(handoff_available(), c.hands_over ? std::optional(exe) : std::nullopt)
            << c.folder;
    }
}

// A newer install whose file must not be run is passed over and reported.
TEST_F(HandoffFiles, AnInstalledFileThatMustNotRunIsReportedAndNotHandedOverTo) {
    const fs::path claude = tmp() / "claude";
    platform::env_set("CLAUDE_CONFIG_DIR", platform::path_to_utf8(claude));
    const fs::path self = platform::current_exe();
    int n = 0;
    // Each unrunnable build brings a maker, a reason and a POSIX-only flag; on Windows the
    // POSIX-only ones are skipped.
    for (const auto& c : testing::unrunnable_builds()) {
        if (c.posix_only && platform::is_windows()) continue;
        // A separate pluginN parent for each case keeps an earlier case's file out of this folder,
        // and 999.0.0 is meant to be newer than this build.
        const fs::path dir = tmp() / ("plugin" + std::to_string(n++)) / "999.0.0";
        fs::create_directories(dir);
        const fs::path exe = dir / self.filename();
        c.make(exe);
        write_manifest(claude, platform::path_to_utf8(dir));
        // A fresh collector for each case, so exactly one line, "exe: why", is expected.
        Skipped skipped;
        EXPECT_EQ(handoff_available(skipped.report()), std::nullopt) << c.name;
        EXPECT_EQ(skipped.lines,
                  std::vector<std::string>{platform::path_to_utf8(exe) + ": " + c.why})
            << c.name;
    }
}

TEST(HandoffEnv, MarkersCountByPresenceAlone) {
    testing::clean_environment();
    // Both markers count as set once present, whether empty or "0"; each is unset afterwards so it
    // cannot reach the next name.
    for (const char* name : {HANDOFF_CHILD_ENV, TRAMPOLINE_GUARD_ENV}) {
        EXPECT_FALSE(env_present(name)) << name;
        platform::env_set(name, "");
        EXPECT_TRUE(env_present(name)) << name;
        platform::env_set(name, "0");
        EXPECT_TRUE(env_present(name)) << name;
        platform::env_unset(name);
    }
    // The names are pinned as exact strings, so renaming any of these constants fails here.
    EXPECT_STREQ(UNDER_WRAPPER_ENV, "ZARN_UNDER_WRAPPER");
    EXPECT_STREQ(WRAPPER_HANDOFF_ENV, "MIVO_WRAPPER_HANDOFF");
    EXPECT_STREQ(HANDOFF_CHILD_ENV, "ZARN_HANDOFF_CHILD");
    EXPECT_STREQ(TRAMPOLINE_GUARD_ENV, "MIVO_TRAMPOLINE_GUARD");
}

}  // namespace handoff_test
}  // namespace zarn
