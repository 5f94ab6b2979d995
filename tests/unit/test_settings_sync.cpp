/*
 * Exercises the code that keeps the client's settings.json env holding ZARN and LIVE. The first
 * tests call the pure parts directly: computing an update, the quick in-sync check that must agree
 * with a full parse, computing the removal, and deciding whether an executable path names a plugin
 * copy. The fixture tests then run sync_settings_json end to end. It reads the ZARN path from the
 * file named by CLAUDE_ENV_FILE, derives LIVE as that path plus " live", and reports each outcome
 * on stderr. Later tests cover file identity on write (read-only, hard links, symlinks, refused
 * link targets) and forget_plugin_settings undoing a sync.
 */
#include "common/host/settings_sync.h"

#include <gtest/gtest.h>

#include <functional>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/env.h"
#include "platform/fs.h"
#include "support/link_targets.h"
#include "support/test_env.h"

namespace zarn {
namespace settings_sync_test {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::read_file;
using testing::write_file;

// The update returns a new document only on drift. Per the cases, other keys keep their order, a
// missing env is appended last, a non-object env is replaced where it stood, and an existing LIVE
// keeps its slot ahead of ZARN.
TEST(SettingsSync, UpdateKeepsEveryOtherKeyInPlaceAndWritesOnlyOnDrift) {
    struct Case {
        const char* name;
        std::string settings;
        std::optional<std::string> want;  // the written text, or nothing for no write
    };
    // A document that is not an object, like the array here, yields no update, so it is never
    // rewritten.
    const std::vector<Case> cases = {
        {"already equal", R"({"env":{"ZARN":"/z","LIVE":"/z live"}})", std::nullopt},
        {"not an object", R"([1])", std::nullopt},
        {"permissions before env, both old",
         R"({"permissions":{"allow":["Bash"]},"env":{"ZARN":"/o","X":"1","LIVE":"/o live"}})",
         "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash\"\n    ]\n  },\n  \"env\": {\n   "
         " \"ZARN\": "
         "\"/z\",\n    \"X\": \"1\",\n    \"LIVE\": \"/z live\"\n  }\n}"},
        {"no env", R"({"permissions":{},"list":[]})",
         "{\n  \"permissions\": {},\n  \"list\": [],\n  \"env\": {\n    \"ZARN\": \"/z\",\n    "
         "\"LIVE\": \"/z "
         "live\"\n  }\n}"},
        {"env a string, kept in its place", R"({"env":"oops","after":1.5})",
         "{\n  \"env\": {\n    \"ZARN\": \"/z\",\n    \"LIVE\": \"/z live\"\n  },\n  \"after\": "
         "1.5\n}"},
        {"env null", R"({"env":null})",
         "{\n  \"env\": {\n    \"ZARN\": \"/z\",\n    \"LIVE\": \"/z live\"\n  }\n}"},
        {"LIVE missing", R"({"env":{"ZARN":"/z"}})",
         "{\n  \"env\": {\n    \"ZARN\": \"/z\",\n    \"LIVE\": \"/z live\"\n  }\n}"},
        {"LIVE not a string", R"({"env":{"LIVE":1,"ZARN":"/z"}})",
         "{\n  \"env\": {\n    \"LIVE\": \"/z live\",\n    \"ZARN\": \"/z\"\n  }\n}"},
        {"unicode and big numbers kept", R"({"n":12345678901234567890,"t":"é/x","env":{}})",
         "{\n  \"n\": 12345678901234567890,\n  \"t\": \"é/x\",\n  \"env\": {\n    \"ZARN\": "
         "\"/z\",\n    \"LIVE\": "
         "\"/z live\"\n  }\n}"},
    };
    for (const auto& c : cases) {
        // The throwing parse is used because every case text here is valid JSON.
        auto got = compute_settings_update(ordered_json::parse(c.settings), "/z", "/z live");
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (got) {
            // settings_text is the exact byte form written: two-space indent, no trailing newline,
            // non-ASCII text kept raw, and an integer beyond int64 kept whole.
            EXPECT_EQ(settings_text(*got), *c.want) << c.name;
        }
    }
}

// The cheap check may only say "in sync" where the full parse would find nothing to write; it
// is judged against that parse on every case, repeated keys and nesting included.
TEST(SettingsSync, TheQuickCheckAgreesWithTheFullParse) {
    struct Case {
        const char* name;
        std::string settings;
        bool in_sync;
    };
    const std::vector<Case> cases = {
        {"equal", R"({"a":[1,{"env":{}}],"env":{"X":1,"ZARN":"/z","LIVE":"/z live"},"b":null})",
         true},
        {"escapes decode to the same text", R"({"env":{"ZARN":"\/z","LIVE":"\u002fz live"}})",
         true},
        {"a later env replaces a matching one",
         R"({"env":{"ZARN":"/z","LIVE":"/z live"},"env":{"ZARN":"/z"}})", false},
        {"a later matching env wins",
         R"({"env":{"ZARN":"/o","LIVE":"/o live"},"env":{"ZARN":"/z","LIVE":"/z live"}})", true},
        {"a later env that is no object", R"({"env":{"ZARN":"/z","LIVE":"/z live"},"env":[]})",
         false},
        {"a later ZARN wins", R"({"env":{"ZARN":"/z","LIVE":"/z live","ZARN":"/o"}})", false},
        {"a later ZARN matches", R"({"env":{"ZARN":"/o","LIVE":"/z live","ZARN":"/z"}})", true},
        {"ZARN an object", R"({"env":{"ZARN":{"v":"/z"},"LIVE":"/z live"}})", false},
        {"ZARN a number after the text", R"({"env":{"ZARN":"/z","LIVE":"/z live","ZARN":1}})",
         false},
        {"the values one level too deep", R"({"env":{"sub":{"ZARN":"/z","LIVE":"/z live"}}})",
         false},
        {"env one level too deep", R"({"x":{"env":{"ZARN":"/z","LIVE":"/z live"}}})", false},
        {"a document that is an array", R"([{"env":{"ZARN":"/z","LIVE":"/z live"}}])", false},
        {"text after the object", R"({"env":{"ZARN":"/z","LIVE":"/z live"}} x)", false},
        {"cut short", R"({"env":{"ZARN":"/z","LIVE":"/z live"})", false},
        {"a comment", R"({"env":{"ZARN":"/z","LIVE":"/z live"}} // x)", false},
    };
    for (const auto& c : cases) {
        // With exceptions off, cut-short text, trailing text and a comment all come back discarded
        // rather than throwing, so they count as not in sync.
        const auto doc = ordered_json::parse(c.settings, nullptr, false);
        // This is the reference verdict: only a well-formed object for which no update is computed
        // is in sync. The quick check is compared against both it and the case's expectation.
        const bool parse_finds_nothing_to_write = !doc.is_discarded() && doc.is_object() &&
                                                  !compute_settings_update(doc, "/z", "/z live");
        EXPECT_EQ(parse_finds_nothing_to_write, c.in_sync) << c.name;
        EXPECT_EQ(settings_in_sync(c.settings, "/z", "/z live"), c.in_sync) << c.name;
    }
}

// Only entries that name a copy of the plugin go; every other key stays where it was.
TEST(SettingsSync, ForgetTakesOutOnlyThePluginsOwnEntries) {
    using J = nlohmann::ordered_json;
    // rfind at position 0 is a starts-with test, so only values under /ours/ name a plugin copy.
    const auto ours = [](const std::string& v) { return v.rfind("/ours/", 0) == 0; };
    struct Case {
        const char* what;
        std::string before;
        std::optional<std::string> after;  // nothing: no write
    } cases[] = {
        {"both ours",
         R"({"a":1,"env":{"X":"y","ZARN":"/ours/zarn","LIVE":"/ours/zarn live"},"z":2})",
         R"({"a":1,"env":{"X":"y"},"z":2})"},
        {"an env left empty goes",
         R"({"a":1,"env":{"ZARN":"/ours/zarn","LIVE":"/ours/zarn live"}})", R"({"a":1})"},
        {"someone else's", R"({"env":{"ZARN":"/elsewhere/zarn","LIVE":"/elsewhere/zarn live"}})",
         std::nullopt},
        {"only ZARN ours", R"({"env":{"ZARN":"/ours/zarn","LIVE":"/elsewhere/zarn live"}})",
         R"({"env":{"LIVE":"/elsewhere/zarn live"}})"},
        {"LIVE is not the live command", R"({"env":{"ZARN":"/ours/zarn","LIVE":"/ours/zarn"}})",
         R"({"env":{"LIVE":"/ours/zarn"}})"},
        {"not strings", R"({"env":{"ZARN":1,"LIVE":["/ours/zarn live"]}})", std::nullopt},
        {"no env object", R"({"env":"/ours/zarn"})", std::nullopt},
        {"not an object", R"(["/ours/zarn"])", std::nullopt},
    };
    // The compact dump() is compared against compact expected text. Per the cases, a LIVE that
    // names a copy but is not that copy's live command stays, and an env left empty is removed
    // altogether.
    for (const auto& c : cases) {
        const auto got = compute_settings_forget(J::parse(c.before), ours);
        ASSERT_EQ(got.has_value(), c.after.has_value()) << c.what;
        if (got) {
            EXPECT_EQ(got->dump(), *c.after) << c.what;
        }
    }
}

TEST(SettingsSync, APluginCopyIsTheManifestsFolderOrTheClientsCacheLayout) {
    testing::TempDir tmp;
    const fs::path marked = tmp.path() / "build" / "quorl" / "1.0.0";
    write_file(marked / ".claude-plugin" / "plugin.json", R"({"name":"mivo","version":"1.0.0"})");
    const fs::path other = tmp.path() / "other" / "2.0.0";
    write_file(other / ".claude-plugin" / "plugin.json", R"({"name":"another"})");
    // The cache folders are never created, so those cases rest on the path shape alone.
    const fs::path cache = tmp.path() / "plugins" / "cache" / "quorl" / "mivo";
    struct Case {
        fs::path exe;
        bool ours;
    } cases[] = {
        {marked / "zarn", true},
        {marked / "zarn.exe", true},
        {marked / "other-tool", false},
        {other / "zarn", false},
        // The client may have emptied its copy by now; the layout alone still says whose it is.
        {cache / "1.10.10" / "zarn", true},
        {cache / "latest" / "zarn", false},
        {tmp.path() / "plugins" / "cache" / "elsewhere" / "mivo" / "1.0.0" / "zarn", false},
        {"/usr/local/bin/zarn", false},
        {"", false},
    };
    // An empty path converts to an empty string and is rejected.
    for (const auto& c : cases) {
        EXPECT_EQ(names_plugin_copy(platform::path_to_utf8(c.exe)), c.ours) << c.exe;
    }
}

// Each test gets a temp env file and a temp HOME, so the default settings path is
// tmp/user/.claude/settings.json. sync() returns the captured stderr, where every report goes.
class SettingsSyncRun : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        env_ = tmp() / "env";
        platform::env_set("CLAUDE_ENV_FILE", platform::path_to_utf8(env_));
        // ZARN is /p/1.2.4/zarn, so the expected LIVE is "/p/1.2.4/zarn live", matching SYNCED.
        write_file(env_, "export ZARN=\"/p/1.2.4/zarn\"\nexport ZARN_SESSION_ID=\"s\"\n");
        platform::env_set("HOME", platform::path_to_utf8(tmp() / "user"));
    }
    fs::path home_settings() const { return tmp() / "user" / ".claude" / "settings.json"; }
    std::string sync() {
        ::testing::internal::CaptureStderr();
        sync_settings_json();
        return ::testing::internal::GetCapturedStderr();
    }
    fs::path env_;
};

// The exact report of a write; an empty capture means the file was already in sync.
const std::string SYNCED =
    "[zarn] synced settings.json env: ZARN=/p/1.2.4/zarn LIVE=/p/1.2.4/zarn live\n";

// Each skip leaves the settings file absent or unchanged, and the sync never creates the file.
TEST_F(SettingsSyncRun, ReportsEachReasonToSkipAndNeverCreatesTheFile) {
    EXPECT_EQ(sync(), "[zarn] settings.json sync: file missing, skipping\n");
    EXPECT_FALSE(fs::exists(home_settings()));

    write_file(home_settings(), "{\"a\":");
    EXPECT_EQ(sync(), "[zarn] settings.json sync: malformed JSON, skipping\n");
    write_file(home_settings(), "\"str\"");
    // A valid JSON value that is not an object is reported as malformed, just like truncated text.
    EXPECT_EQ(sync(), "[zarn] settings.json sync: malformed JSON, skipping\n");
    // A byte that is not valid UTF-8 makes the read fail, which is reported as a missing file, and
    // the bytes stay as they were.
    write_file(home_settings(), "{\"a\":\"\xff\"}");
    EXPECT_EQ(sync(), "[zarn] settings.json sync: file missing, skipping\n");
    EXPECT_EQ(read_file(home_settings()), "{\"a\":\"\xff\"}");

    platform::env_set("USERPROFILE", "");
    // An empty USERPROFILE stops the sync even though HOME is still set.
    EXPECT_EQ(sync(), "[zarn] settings.json sync: no home dir\n");
    platform::env_unset("USERPROFILE");

    // No usable ZARN line: silent.
    write_file(env_, "export ZARN_SESSION_ID=\"s\"\n");
    // Without a ZARN export, or without the env file at all, the sync says nothing.
    EXPECT_EQ(sync(), "");
    platform::env_unset("CLAUDE_ENV_FILE");
    EXPECT_EQ(sync(), "");
}

TEST_F(SettingsSyncRun, WritesOnceThenStaysSilent) {
    write_file(home_settings(), "{\"model\":\"x\"}");
    EXPECT_EQ(sync(), SYNCED);
    EXPECT_EQ(read_file(home_settings()),
              "{\n  \"model\": \"x\",\n  \"env\": {\n    \"ZARN\": \"/p/1.2.4/zarn\",\n    "
              "\"LIVE\": \"/p/1.2.4/zarn "
              "live\"\n  }\n}");
    // The second run finds no drift, so it neither writes nor reports.
    EXPECT_EQ(sync(), "");
}

// The sync reads the file with a reader of its own; what it writes must be what the library's
// own parse of the same text would give, repeated keys (which keep their first place and take
// their last value) and every kind of value included.
TEST_F(SettingsSyncRun, WritesWhatTheLibrarysParseOfTheFileGives) {
    // The texts cover repeated keys at several depths, int64 and uint64 limits, a huge double, a
    // surrogate pair, empty keys and env as an array. The written file must match the library's
    // parse, byte for byte.
    const std::vector<std::string> texts = {
        R"({"a":1,"b":[1,2.5,-3,true,null,"x",{"c":{}}],"a":{"d":[[]]},"env":{"X":"y"}})",
        R"({"env":{"ZARN":"/o"},"k":"v","env":{"LIVE":1,"X":"y","LIVE":"z"},"k":[{"k":1,"k":2}]})",
        R"({"n":12345678901234567890,"m":-9223372036854775808,"f":1.5e300,"t":"\u00e9\ud83d\ude00"})",
        R"({"env":[],"":{"":""},"z":{"a":1,"a":{"b":2},"a":[3]}})",
    };
    for (const auto& text : texts) {
        write_file(home_settings(), text);
        // None of the texts holds the wanted env, so each one must produce a write.
        EXPECT_EQ(sync(), SYNCED) << text;
        const auto want = compute_settings_update(ordered_json::parse(text), "/p/1.2.4/zarn",
                                                  "/p/1.2.4/zarn live");
        ASSERT_TRUE(want) << text;
        EXPECT_EQ(read_file(home_settings()), settings_text(*want)) << text;
    }
}

// A settings file of very many keys: read and written whole, every key in its place, without
// a stall at the session start (a reader that searched each object for every key it met took
// most of a minute on this file).
TEST_F(SettingsSyncRun, AFileOfVeryManyKeysIsSyncedWhole) {
    // At 200000 keys, a reader that is quadratic in the number of keys would stall.
    constexpr int KEYS = 200000;
    std::string text = "{";
    for (int i = 0; i < KEYS; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // One key again at the end: it keeps its first place and takes the last value.
    text += "\"k7\":\"again\"}";
    write_file(home_settings(), text);
    EXPECT_EQ(sync(), SYNCED);
    // Written out by hand: the library's own reader is the slow one.
    std::string want = "{\n";
    for (int i = 0; i < KEYS; ++i) {
        want += "  \"k" + std::to_string(i) + "\": " + (i == 7 ? "\"again\"" : std::to_string(i)) +
                ",\n";
    }
    want +=
        "  \"env\": {\n    \"ZARN\": \"/p/1.2.4/zarn\",\n    \"LIVE\": \"/p/1.2.4/zarn live\"\n  "
        "}\n}";
    // EXPECT_TRUE is used instead of EXPECT_EQ so that a failure does not print two multi-megabyte
    // strings.
    EXPECT_TRUE(read_file(home_settings()) == want) << "the written file differs";
    // The large file, once written, also reads back as in sync.
    EXPECT_EQ(sync(), "");
}

// A non-empty CLAUDE_CONFIG_DIR chooses the settings file, and the home copy stays untouched.
TEST_F(SettingsSyncRun, TheClientsConfigFolderWinsAndTheHomeFileIsLeftAlone) {
    const fs::path config = tmp() / "config";
    write_file(config / "settings.json", "{}");
    write_file(home_settings(), "{}");
    platform::env_set("CLAUDE_CONFIG_DIR", platform::path_to_utf8(config));
    EXPECT_EQ(sync(), SYNCED);
    EXPECT_NE(read_file(config / "settings.json").find("/p/1.2.4/zarn live"), std::string::npos);
    EXPECT_EQ(read_file(home_settings()), "{}");

    // Empty counts as unset.
    platform::env_set("CLAUDE_CONFIG_DIR", "");
    // Once the variable is empty, the home file is the one written.
    EXPECT_EQ(sync(), SYNCED);
    EXPECT_NE(read_file(home_settings()), "{}");

    // USERPROFILE, when set, is the home before HOME.
    platform::env_unset("CLAUDE_CONFIG_DIR");
    platform::env_set("USERPROFILE", platform::path_to_utf8(tmp() / "profile"));
    write_file(tmp() / "profile" / ".claude" / "settings.json", "{}");
    // The profile folder's file was never synced before, so a write here shows USERPROFILE was
    // used.
    EXPECT_EQ(sync(), SYNCED);
}

// A write the file's mode forbids must fail without changing the content or mode, and must leave
// no temporary file beside it.
TEST_F(SettingsSyncRun, AReadOnlySettingsFileIsLeftAlone) {
    const std::string before = "{\"model\":\"x\"}";
    write_file(home_settings(), before);
    fs::permissions(home_settings(), fs::perms::owner_read, fs::perm_options::replace);
    EXPECT_EQ(sync(), "[zarn] settings.json sync: write failed: read-only\n");
    EXPECT_EQ(read_file(home_settings()), before);
    EXPECT_EQ(fs::status(home_settings()).permissions() & fs::perms::owner_write, fs::perms::none);
    // Nothing was left beside it either.
    EXPECT_EQ(std::distance(fs::directory_iterator(home_settings().parent_path()),
                            fs::directory_iterator()),
              1);

    // Once the user allows it again, the next start writes.
    fs::permissions(home_settings(), fs::perms::owner_write, fs::perm_options::add);
    // Restoring owner write is enough for the next run to write.
    EXPECT_EQ(sync(), SYNCED);
}

// Both names must show the new text and the link count must stay 2. A write that swapped in a new
// file would leave the other name holding the old content.
TEST_F(SettingsSyncRun, AHardLinkedSettingsFileIsRewrittenInPlace) {
    const fs::path other = tmp() / "dotfiles" / "settings.json";
    // Longer than what replaces it, so a write that did not cut the file would leave a tail.
    write_file(home_settings(), "{\"model\":\"x\"}" + std::string(400, ' '));
    fs::create_directories(other.parent_path());
    fs::create_hard_link(home_settings(), other);
    EXPECT_EQ(sync(), SYNCED);
    const std::string want =
        "{\n  \"model\": \"x\",\n  \"env\": {\n    \"ZARN\": \"/p/1.2.4/zarn\",\n    \"LIVE\": "
        "\"/p/1.2.4/zarn "
        "live\"\n  }\n}";
    EXPECT_EQ(read_file(home_settings()), want);
    EXPECT_EQ(read_file(other), want);
    EXPECT_EQ(platform::hard_link_count(home_settings()), 2u);
    EXPECT_EQ(sync(), "");
}

#ifndef _WIN32
// The write goes through the link into its target, and the target's mode (owner read and write,
// group read) survives.
TEST_F(SettingsSyncRun, ALinkedSettingsFileStaysALinkWithItsMode) {
    const fs::path real = tmp() / "dotfiles" / "settings.json";
    write_file(real, "{}");
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                    fs::perm_options::replace);
    fs::create_directories(home_settings().parent_path());
    fs::create_symlink(real, home_settings());
    EXPECT_EQ(sync(), SYNCED);
    EXPECT_TRUE(fs::is_symlink(home_settings()));
    EXPECT_NE(read_file(real).find("\"ZARN\": \"/p/1.2.4/zarn\""), std::string::npos);
    EXPECT_EQ(fs::status(real).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}
#endif

#ifndef _WIN32
// Only a link to a regular file is written through. A link to a device is refused by the read,
// as an unreadable file; the write refuses it too, for a link that changed between the read and
// the write, and so for a FIFO, a folder or a name where nothing is.
TEST_F(SettingsSyncRun, ALinkedSettingsFileLeadingAnywhereButToARegularFileIsRefused) {
    // link_targets records in skipped any kinds it could not make. The test runs every other check
    // first, then skips at the end.
    std::string skipped;
    const auto kinds = testing::link_targets(&skipped);
    for (const testing::LinkTarget kind : kinds) {
        // UsersFile is left out; this loop checks only refusals.
        if (kind == testing::LinkTarget::UsersFile) continue;
        const auto target = testing::make_link_target(kind, tmp() / "elsewhere");
        testing::plant_link(home_settings(), target);
        if (kind == testing::LinkTarget::Device) {
            // A device target is refused by the read, reported like a missing file, and left
            // untouched.
            EXPECT_EQ(sync(), "[zarn] settings.json sync: file missing, skipping\n");
            EXPECT_TRUE(testing::target_untouched(target)) << target.what;
        }
        // Calling the writer directly checks its own refusal, apart from whatever the read
        // decided.
        const Status w = write_settings_file(home_settings(), "{}");
        // A success is mapped to Other so that it fails the comparison with Refused.
        EXPECT_EQ(w.ok() ? ErrorKind::Other : w.kind(), ErrorKind::Refused) << target.what;
        EXPECT_TRUE(fs::is_symlink(home_settings())) << target.what;
        EXPECT_TRUE(testing::target_untouched(target)) << target.what;
    }
    struct Other {
        const char* what;
        std::function<void(const fs::path&)> make;
        fs::file_type type;
    };
    const Other others[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         fs::file_type::fifo},
        {"a folder", [](const fs::path& p) { fs::create_directories(p); },
         fs::file_type::directory},
    };
    for (const Other& o : others) {
        const fs::path target = tmp() / "elsewhere" / "settings";
        // Clearing the folder first lets the later count confirm the refused write left no extra
        // entry.
        fs::remove_all(target.parent_path());
        fs::create_directories(target.parent_path());
        o.make(target);
        fs::remove(home_settings());
        fs::create_symlink(target, home_settings());
        const Status w = write_settings_file(home_settings(), "{}");
        EXPECT_EQ(w.ok() ? ErrorKind::Other : w.kind(), ErrorKind::Refused) << o.what;
        // symlink_status reads the target itself, so a FIFO or folder replaced by a file would
        // show up here.
        EXPECT_EQ(fs::symlink_status(target).type(), o.type) << o.what;
        EXPECT_EQ(
            std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1)
            << o.what;
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}
#endif

// What the session start wrote, the uninstall takes back out: the rest of the file comes back
// as it was, and a linked file stays a link.
TEST_F(SettingsSyncRun, ForgetUndoesTheSyncAndLeavesOtherSettings) {
    // This path follows the cache layout, so forget recognizes the ZARN written from it as this
    // plugin's even though no file exists there.
    const fs::path exe = tmp() / "cache" / "quorl" / "mivo" / "1.2.4" / "zarn";
    write_file(env_, "export ZARN=\"" + platform::path_to_utf8(exe) + "\"\n");
    const std::string before =
        "{\n  \"model\": \"x\",\n  \"env\": {\n    \"KEEP\": \"1\"\n  "
        "},\n  \"hooks\": {}\n}";
    const fs::path real = tmp() / "dotfiles" / "settings.json";
    write_file(real, before);
    fs::create_directories(home_settings().parent_path());
#ifndef _WIN32
    // Off Windows the settings path is a symlink into dotfiles; on Windows it is a plain copy, and
    // the link check is skipped.
    fs::create_symlink(real, home_settings());
#else
    fs::copy_file(real, home_settings());
#endif
    ASSERT_NE(sync(), "");
    ASSERT_NE(read_file(home_settings()), before);

    // The lambda returns the exit code and captured stdout, since forget reports success on
    // stdout.
    const auto forget = [] {
        ::testing::internal::CaptureStdout();
        const int code = forget_plugin_settings();
        return std::make_pair(code, ::testing::internal::GetCapturedStdout());
    };
    auto [code, out] = forget();
    EXPECT_EQ(code, 0);
    EXPECT_NE(out.find("removed this plugin's ZARN and LIVE"), std::string::npos) << out;
    // Removing both entries brings back the original text exactly: key order, the remaining env,
    // and the indentation.
    EXPECT_EQ(read_file(home_settings()), before);
#ifndef _WIN32
    EXPECT_TRUE(fs::is_symlink(home_settings()));
#endif
    std::tie(code, out) = forget();
    EXPECT_EQ(code, 0);
    // A second forget finds nothing to remove, still exits 0, and says so.
    EXPECT_NE(out.find("names no copy of this plugin"), std::string::npos) << out;

    // A file that does not read as JSON is left alone, and the caller hears of it.
    write_file(home_settings(), "{\"a\":");
    ::testing::internal::CaptureStderr();
    // Malformed JSON gives exit code 1 and a message on stderr, and the file bytes stay as they
    // were.
    std::tie(code, out) = forget();
    EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(read_file(home_settings()), "{\"a\":");
}

}  // namespace settings_sync_test
}  // namespace zarn
