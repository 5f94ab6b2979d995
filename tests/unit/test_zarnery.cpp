#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "common/home/zarnery.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/link_targets.h"
#include "support/test_env.h"
#include "util/fatal.h"

namespace zarn {
namespace zarnery_test {

using testing::read_file;

class Zarnery : public testing::HomeTest {};

std::string stop_message(const std::function<void()>& f) {
    try {
        f();
    } catch (const Fatal& e) {
        return e.what();
    }
    return "<no stop>";
}

// Which variables point where: each row sets some variables (others removed) and names the
// expected home relative to the temporary folder.
TEST_F(Zarnery, HomePrecedence) {
    struct Row {
        const char* mivo;  // nullptr: unset
        const char* local;
        const char* profile;
        const char* xdg;
        const char* home;
        const char* expect;  // relative to tmp(); nullptr: the process stops
    };
    const bool posix = !platform::is_windows();
    // Each system names the variables its own users would set.
    const std::string NO_HOME_MESSAGE =
        posix
            ? "MIVO_HOME, XDG_DATA_HOME or HOME must be set: environment variable not found"
            : "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not found";
    const Row rows[] = {
        {"m", "l", "p", "x", "h", "m"},
        {"", "l", "p", "x", "h", "l/mivo"},
        {nullptr, "l", "p", nullptr, nullptr, "l/mivo"},
        {"", "", "p", nullptr, nullptr, "p/AppData/Local/mivo"},
        {nullptr, nullptr, "p", "x", "h", "p/AppData/Local/mivo"},
        // An empty USERPROFILE counts as unset: it would put the home under the current folder.
        {nullptr, nullptr, "", "x", "h", posix ? "x/mivo" : nullptr},
        {nullptr, nullptr, nullptr, nullptr, "h", posix ? "h/.local/share/mivo" : nullptr},
        {nullptr, nullptr, nullptr, "relative", "h", posix ? "h/.local/share/mivo" : nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    for (const Row& r : rows) {
        testing::clean_environment();
        auto set = [&](const char* name, const char* v, bool absolute) {
            if (v == nullptr) return;
            std::string value = v;
            if (absolute && !value.empty()) value = platform::path_to_utf8(tmp() / v);
            platform::env_set(name, value);
        };
        set("MIVO_HOME", r.mivo, true);
        set("LOCALAPPDATA", r.local, true);
        set("USERPROFILE", r.profile, true);
        set("XDG_DATA_HOME", r.xdg, std::string(r.xdg ? r.xdg : "") != "relative");
        set("HOME", r.home, true);
        const std::string where = std::string("row expecting ") + (r.expect ? r.expect : "stop");
        if (r.expect == nullptr) {
            EXPECT_EQ(stop_message([] { mivo_home(); }), NO_HOME_MESSAGE) << where;
            EXPECT_EQ(stop_message([] { mivo_home_path(); }), NO_HOME_MESSAGE) << where;
            continue;
        }
        const fs::path got = mivo_home();
        EXPECT_EQ(got, tmp() / platform::u8path(r.expect)) << where;
        EXPECT_TRUE(fs::is_directory(got)) << where;
    }
}

TEST_F(Zarnery, HomePathIsFoundWithoutBeingCreated) {
    testing::clean_environment();
    platform::env_set("MIVO_HOME", platform::path_to_utf8(tmp() / "fresh" / "home"));
    EXPECT_EQ(mivo_home_path(), tmp() / "fresh" / "home");
    EXPECT_FALSE(fs::exists(tmp() / "fresh"));
    EXPECT_TRUE(fs::is_directory(mivo_home()));
}

TEST_F(Zarnery, MivoHomeIsTakenVerbatim) {
    const std::string verbatim = platform::path_to_utf8(tmp() / "a" / "b") + "/";
    platform::env_set("MIVO_HOME", verbatim);
    EXPECT_EQ(platform::path_to_utf8(mivo_home()), verbatim);
    EXPECT_TRUE(fs::is_directory(tmp() / "a" / "b"));
}

TEST_F(Zarnery, HomeThatCannotBeCreatedStops) {
    testing::write_file(tmp() / "file", "x");
    platform::env_set("MIVO_HOME", platform::path_to_utf8(tmp() / "file" / "sub"));
    EXPECT_EQ(stop_message([] { mivo_home(); }).rfind("Failed to create MIVO_HOME directory: ", 0),
              0u);
    testing::clean_environment();
    platform::env_set("LOCALAPPDATA", platform::path_to_utf8(tmp() / "file"));
    EXPECT_EQ(stop_message([] { mivo_home(); }).rfind("Failed to create mivo home directory: ", 0),
              0u);
    // A folder below the home that cannot be made stops with its own message; something that
    // already exists at the path is returned as it is.
    testing::clean_environment();
    platform::env_set("MIVO_HOME", platform::path_to_utf8(home()));
    testing::write_file(home() / "pulses", "not a folder");
    EXPECT_EQ(pulse_dir(), home() / "pulses");
    testing::write_file(home() / "psyches", "not a folder");
    EXPECT_EQ(stop_message([] { psyche_dir(); }).rfind("Failed to create psyche directory: ", 0),
              0u);
}

// The home and the perch tree are made and checked once per process, by path: a home the
// environment points to later is checked afresh, and a refusal is not remembered as a check.
TEST_F(Zarnery, EachFolderIsCheckedOnceAndAnotherPathAfresh) {
    if (platform::is_windows()) GTEST_SKIP() << "Windows folders keep the rights of the profile";
    EXPECT_EQ(zarnery_dir(), home() / "zarnery");

    const fs::path open_home = tmp() / "open";
    fs::create_directories(open_home);
    fs::permissions(open_home, fs::perms::all);
    platform::env_set("MIVO_HOME", platform::path_to_utf8(open_home));
    for (int ask = 0; ask < 2; ++ask) {
        EXPECT_NE(stop_message([] { zarnery_dir(); }).find(" is writable by others"),
                  std::string::npos)
            << "ask " << ask;
    }
    EXPECT_FALSE(fs::exists(open_home / "zarnery"));

    // Back to the first home: its folders were looked at, and are not looked for again until
    // the process forgets its checks.
    platform::env_set("MIVO_HOME", platform::path_to_utf8(home()));
    fs::remove_all(home() / "zarnery");
    EXPECT_EQ(zarnery_dir(), home() / "zarnery");
    EXPECT_FALSE(fs::exists(home() / "zarnery"));
    forget_checked_folders();
    EXPECT_TRUE(fs::is_directory(zarnery_dir()));
}

TEST_F(Zarnery, TreeLayout) {
    EXPECT_EQ(bin_dir(), home() / "bin");
    EXPECT_TRUE(fs::is_directory(home() / "bin"));
    EXPECT_EQ(echo_input_path(1713600000),
              home() / "psyches" / "tracked" / "echo-input-1713600000.jsonl");
    EXPECT_EQ(last_commune_epoch_path("a1"), home() / "zarnery" / "a1" / ".last-commune-epoch");
    EXPECT_EQ(info_file("a1"), home() / "zarnery" / "a1" / "info.json");
    EXPECT_EQ(ready_file("a1"), home() / "zarnery" / "a1" / "ready");
    EXPECT_FALSE(fs::exists(home() / "zarnery" / "a1"));  // file-path operations create nothing
    EXPECT_EQ(status_dir(), home() / "status");
    EXPECT_EQ(pulse_dir(), home() / "pulses");
    EXPECT_TRUE(fs::is_directory(home() / "psyches" / "tracked"));
}

TEST_F(Zarnery, PathHelpersRefuseComponentsThatClimbOut) {
    for (const std::string& bad :
         std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)}) {
        EXPECT_NE(stop_message([&] { perch_dir(bad); }), "<no stop>") << bad;
    }
    EXPECT_EQ(platform::is_windows(), stop_message([] { perch_dir("C:x"); }) != "<no stop>");
    EXPECT_EQ(perch_dir(std::string(64, 'a') + "-psyche"),
              home() / "zarnery" / (std::string(64, 'a') + "-psyche"));
}

TEST_F(Zarnery, CommuneCursorBytes) {
    fs::create_directories(perch_dir("a1"));
    write_last_commune_epoch("a1", 1713600000);
    EXPECT_EQ(read_file(last_commune_epoch_path("a1")), "1713600000");
    write_last_commune_epoch("a1", -42);
    EXPECT_EQ(read_file(last_commune_epoch_path("a1")), "-42");
    write_last_commune_epoch("a1", 0);
    EXPECT_EQ(read_file(last_commune_epoch_path("a1")), "0");
    // A missing perch folder is silent and creates nothing.
    write_last_commune_epoch("gone", 5);
    EXPECT_FALSE(fs::exists(perch_dir("gone")));
    // No temporary files are left behind.
    for (const auto& e : fs::directory_iterator(perch_dir("a1"))) {
        EXPECT_EQ(e.path().filename(), ".last-commune-epoch");
    }
}

TEST_F(Zarnery, AtomicWriteReplacesAndLeavesNoTemporary) {
    const fs::path d = tmp() / "d";
    fs::create_directories(d);
    ASSERT_TRUE(atomic_write_string(d / "cursor", "123").ok());
    ASSERT_TRUE(atomic_write_string(d / "cursor", "456").ok());
    EXPECT_EQ(read_file(d / "cursor"), "456");
    EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 1);
    // A failed write reports an error and keeps the old content.
    auto r = atomic_write_string(d / "missing-folder" / "f", "x");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::Io);
}

// The tool's own files are written at their own name: a link planted there is replaced by the
// new file, and whatever it led to (a device, a user's file, a name where nothing was) is left as
// it was, with nothing put beside it.
TEST_F(Zarnery, AtomicWriteReplacesALinkAtItsNameAndNeverWritesThroughIt) {
    std::string skipped;
    for (const testing::LinkTarget kind : testing::link_targets(&skipped)) {
        const auto target = testing::make_link_target(kind, tmp() / "user");
        const fs::path d = tmp() / "d";
        fs::remove_all(d);
        fs::create_directories(d);
        testing::plant_link(d / "record.json", target);
        ASSERT_TRUE(atomic_write_string(d / "record.json", "new").ok()) << target.what;
        EXPECT_TRUE(testing::target_untouched(target)) << target.what;
        EXPECT_EQ(fs::symlink_status(d / "record.json").type(), fs::file_type::regular)
            << target.what;
        EXPECT_EQ(read_file(d / "record.json"), "new") << target.what;
        // The file is the user's alone: no mode of what the link led to carries over.
        EXPECT_EQ(fs::symlink_status(d / "record.json").permissions() & fs::perms::mask,
                  fs::perms::owner_read | fs::perms::owner_write)
            << target.what;
        EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 1)
            << target.what;
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Writers of one target never leave a mix of two contents.
TEST_F(Zarnery, ConcurrentWritersNeverMix) {
    const fs::path target = tmp() / "shared";
    std::vector<std::string> contents;
    for (int i = 0; i < 8; ++i)
        contents.push_back(std::string(4096 + i * 977, static_cast<char>('a' + i)));
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done) {
            auto r = platform::read_file(target);
            if (!r.ok()) continue;
            const std::string& s = *r;
            if (std::find(contents.begin(), contents.end(), s) == contents.end()) ++bad;
            // Windows cannot replace a file while any handle to it is open; a reader that
            // never lets go would starve every writer, which no real reader does.
            if (platform::is_windows()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    std::mutex m;
    std::string first_failure;
    // Windows refuses a rename while another rename of the same target is under way; the bounded
    // retry absorbs a few writers at once, not a whole swarm on a loaded machine.
    const int writer_count = platform::is_windows() ? 3 : 8;
    for (int w = 0; w < writer_count; ++w) {
        writers.emplace_back([&, w] {
            for (int k = 0; k < 50; ++k) {
                auto r = atomic_write_string(target, contents[(w + k) % contents.size()]);
                if (!r.ok()) {
                    ++failures;
                    std::lock_guard<std::mutex> g(m);
                    first_failure = r.error().message;
                }
            }
        });
    }
    for (auto& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(failures.load(), 0) << first_failure;
    EXPECT_NE(std::find(contents.begin(), contents.end(), read_file(target)), contents.end());
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp()), fs::directory_iterator()),
              2);  // user, shared
}

TEST(PathText, ForwardSlashAndProjectEncoding) {
    struct Row {
        std::string in, slash, encoded;
    };
    const Row rows[] = {
        {R"(\\?\C:\Users\user\.claude\a1-commune.md)", "C:/Users/user/.claude/a1-commune.md",
         "----C--Users-user--claude-a1-commune-md"},
        {R"(C:\Users\user\Documents\projects\my_tool)", "C:/Users/user/Documents/projects/my_tool",
         "C--Users-user-Documents-projects-my-tool"},
        {R"(C:\Users\user\.claude\bracken\psyches\tracked)",
         "C:/Users/user/.claude/bracken/psyches/tracked",
         "C--Users-user--claude-bracken-psyches-tracked"},
        {R"(\\?\UNC\server\share)", "UNC/server/share", "----UNC-server-share"},
        {"/home/user/.claude/a1.md", "/home/user/.claude/a1.md", "-home-user--claude-a1-md"},
        {"C:\\", "C:/", "C--"},
        // One '-' per character, not per byte: two-byte, three-byte and four-byte characters.
        {"/h/caf\xC3\xA9/\xE6\x97\xA5/\xF0\x9F\x98\x80x",
         "/h/caf\xC3\xA9/\xE6\x97\xA5/\xF0\x9F\x98\x80x", "-h-caf-----x"},
        {"//?", "//?", "---"},
    };
    for (const Row& r : rows) {
        // On POSIX a backslash is part of a name, so the text stays as it is.
        EXPECT_EQ(to_forward_slash(platform::u8path(r.in)), platform::is_windows() ? r.slash : r.in)
            << r.in;
        EXPECT_EQ(encode_project_path(platform::u8path(r.in)), r.encoded) << r.in;
    }
}

TEST_F(Zarnery, ProjectsRoot) {
    platform::env_set("CLAUDE_CONFIG_DIR", "/tmp/config-dir");
    EXPECT_EQ(claude_projects_root(), platform::u8path("/tmp/config-dir") / "projects");
    platform::env_set("CLAUDE_CONFIG_DIR", "");
    platform::env_set("USERPROFILE", "C:\\home");
    EXPECT_EQ(claude_projects_root(), platform::u8path("C:\\home") / ".claude" / "projects");
    platform::env_unset("USERPROFILE");
    if (!platform::is_windows()) {
        EXPECT_EQ(claude_projects_root(), tmp() / "user" / ".claude" / "projects");
    }
    platform::env_unset("HOME");
    EXPECT_EQ(stop_message([] { claude_projects_root(); }),
              platform::is_windows()
                  ? "USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset: environment "
                    "variable not found"
                  : "CLAUDE_CONFIG_DIR or HOME must be set: environment variable not found");
}

TEST(SyntheticSessionId, NanosecondsThenOwnPid) {
    const std::string a = synthetic_session_id();
    const auto dash = a.find('-');
    ASSERT_NE(dash, std::string::npos);
    EXPECT_EQ(a.substr(dash + 1), std::to_string(platform::current_pid()));
    EXPECT_GT(std::stoull(a.substr(0, dash)), 1700000000ULL * 1000000000ULL);
    EXPECT_NE(a, synthetic_session_id());
}

}  // namespace zarnery_test
}  // namespace zarn
