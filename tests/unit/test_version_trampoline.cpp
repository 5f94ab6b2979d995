#include "common/host/version_trampoline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "common/host/env_file.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/test_env.h"
#include "support/unrunnable.h"
#include "support/wine_start.h"

namespace zarn {
namespace version_trampoline_test {
namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

TEST(VersionTrampoline, ParseVersionTakesThreePlainNumbersOnly) {
    struct Case {
        const char* text;
        std::optional<Version> want;
    };
    const std::vector<Case> cases = {
        {"1.2.3", Version{1, 2, 3}},
        {"01.3.0", Version{1, 3, 0}},
        {"+1.3.0", Version{1, 3, 0}},
        {"1.+3.0", Version{1, 3, 0}},
        {"4294967295.0.0", Version{4294967295u, 0, 0}},
        {"4294967296.0.0", std::nullopt},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1.3.0-beta", std::nullopt},
        {"1.3.x", std::nullopt},
        {"v1.3.0", std::nullopt},
        {"++1.3.0", std::nullopt},
        {"1..3", std::nullopt},
        {" 1.2.3", std::nullopt},
        {"dev", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
    EXPECT_LT(*parse_version("1.9.9"), *parse_version("1.10.0"));
}

class Trampoline : public testing::HomeTest {
  protected:
    // The executable's name in a version folder, as the system runs it.
    static inline const std::string EXE = platform::is_windows() ? "zarn.exe" : "zarn";
    fs::path plugin() const { return tmp() / "plugin"; }
    // A version folder; `exe` says whether it holds the executable, a build (a stand-in) that
    // answers as the folder's version.
    void version(const std::string& name, bool exe) {
        fs::create_directories(plugin() / name);
        if (exe) testing::make_stand_in_build(plugin() / name / EXE, name);
    }
    std::string exe_bytes(const std::string& name) const {
        return read_file(plugin() / name / EXE);
    }
    std::string exe_text(const std::string& name) const {
        std::string s = platform::path_to_utf8(plugin()) + "/" + name + "/" + EXE;
        if (platform::is_windows()) std::replace(s.begin(), s.end(), '\\', '/');
        return s;
    }
    static constexpr fs::perms RUNNABLE = testing::RUNNABLE;
    std::optional<std::string> newer(const std::string& running) const {
        auto layout = split_install_layout(exe_text(running));
        return layout ? find_newer_version(*layout) : std::nullopt;
    }
};

TEST_F(Trampoline, ScanPicksTheNewestEligibleSibling) {
    version("1.2.3", true);
    version("1.2.4", true);
    version("1.3.0", false);
    EXPECT_EQ(newer("1.2.3"), "1.2.4");

    version("1.9.9", true);
    version("1.10.0", true);
    EXPECT_EQ(newer("1.2.3"), "1.10.0");

    // Given up by the host, as a file or as a folder: the next newest is taken.
    write_file(plugin() / "1.10.0" / ".orphaned_at", "");
    EXPECT_EQ(newer("1.2.3"), "1.9.9");
    fs::create_directories(plugin() / "1.9.9" / ".orphaned_at");
    EXPECT_EQ(newer("1.2.3"), "1.2.4");
    write_file(plugin() / "1.2.4" / ".orphaned_at", "");
    EXPECT_EQ(newer("1.2.3"), std::nullopt);

    // Names that are not versions, an equal version written differently, a running folder that
    // is not a version, and a path too short for the layout.
    version("v2.0.0", true);
    version("2.0", true);
    version("01.2.3", true);
    EXPECT_EQ(newer("1.2.3"), std::nullopt);
    version("dev", true);
    EXPECT_EQ(newer("dev"), std::nullopt);
    EXPECT_EQ(split_install_layout("zarn"), std::nullopt);
    EXPECT_EQ(split_install_layout("/zarn"), std::nullopt);
    auto layout = split_install_layout("C:/x/mivo/1.2.3/zarn.exe");
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->plugin_dir, "C:/x/mivo");
    EXPECT_EQ(layout->running_name, "1.2.3");
    EXPECT_EQ(layout->exe_name, "zarn.exe");
}

TEST_F(Trampoline, SwitchAppendsToTheEnvFileAndBackfillsExecutableAndHooks) {
    version("1.2.3", true);
    version("1.2.4", true);
    const std::string old_bytes = exe_bytes("1.2.3");
    write_file(plugin() / "1.2.4" / "hooks" / "hooks.json", "{\"new\":1}");
    const fs::path env = tmp() / "env";
    // The last line has no line feed: the new lines must not glue onto it.
    const std::string before =
        "export ZARN=\"" + exe_text("1.2.3") + "\"\r\nexport ZARN_SESSION_ID=\"s\"";
    write_file(env, before);
    platform::env_set("CLAUDE_ENV_FILE", platform::path_to_utf8(env));

    ::testing::internal::CaptureStderr();
    version_trampoline_at(exe_text("1.2.3"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[zarn] version trampoline: upgrading from 1.2.3 to 1.2.4\n");
    // The new lines come last, so they win when the file is sourced; nothing before them changes.
    EXPECT_EQ(read_file(env), before + "\nexport ZARN=\"" + exe_text("1.2.4") +
                                  "\"\nexport LIVE=\"" + exe_text("1.2.4") + " live\"\n");
    EXPECT_EQ(parse_zarn_from_env_file(read_file(env)), exe_text("1.2.4"));
    EXPECT_EQ(exe_bytes("1.2.3"), exe_bytes("1.2.4"));
    EXPECT_EQ(read_file(plugin() / "1.2.3" / "hooks" / "hooks.json"), "{\"new\":1}");
    for (const auto& e : fs::directory_iterator(plugin() / "1.2.3")) {
        EXPECT_EQ(e.path().extension() == ".tmp", false) << e.path();
    }

    // Without an env file the switch still reports and copies.
    platform::env_unset("CLAUDE_ENV_FILE");
    write_file(plugin() / "1.2.3" / EXE, old_bytes);
    ::testing::internal::CaptureStderr();
    version_trampoline_at(exe_text("1.2.3"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[zarn] version trampoline: upgrading from 1.2.3 to 1.2.4\n");
    EXPECT_EQ(exe_bytes("1.2.3"), exe_bytes("1.2.4"));
}

// A switch ended between its copy and the move leaves the copy; a later switch removes it once
// the process that wrote it has ended, and never a copy whose writer still runs (it may be just
// about to move it), nor a file of another name.
TEST_F(Trampoline, ASwitchRemovesLeftCopiesWhoseWriterHasEnded) {
    version("1.2.3", true);
    version("1.2.4", true);
    platform::SpawnSpec spec;
    spec.exe = testing::fake_exe("zarn_test_child");
    spec.args = {"exit", "0"};
    auto ended = testing::start_child(spec);
    ASSERT_TRUE(ended.ok());
    ASSERT_TRUE(testing::eventually([&] { return !platform::process_alive(*ended); },
                                    std::chrono::seconds(30)));
    const auto left = [&](std::uint64_t pid, const std::string& n) {
        return EXE + "." + std::to_string(pid) + "." + n + ".tmp";
    };
    struct Case {
        std::string name;
        bool stays;
    };
    std::vector<Case> cases = {
        {left(*ended, "0"), false},
        {left(*ended, "17"), false},
        {left(platform::current_pid(), "99"), true},
        {EXE + ".notes.tmp", true},
        {EXE + "." + std::to_string(*ended) + ".tmp", true},
        {"hooks.json." + std::to_string(*ended) + ".0.tmp", true},
    };
    // Under wine a program started from a Linux process has no parent it can name (0).
    if (const auto parent = platform::own_parent_pid(); parent != 0)
        cases.push_back({left(parent, "0"), true});
    for (const auto& c : cases) write_file(plugin() / "1.2.3" / c.name, "part of a copy");
    ::testing::internal::CaptureStderr();
    version_trampoline_at(exe_text("1.2.3"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[zarn] version trampoline: upgrading from 1.2.3 to 1.2.4\n");
    EXPECT_EQ(exe_bytes("1.2.3"), exe_bytes("1.2.4"));
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(plugin() / "1.2.3" / c.name), c.stays) << c.name;
    }
}

// A newer sibling whose executable must not be run: it is passed over with one line, and
// nothing changes. A sibling between it and the running version still counts.
TEST_F(Trampoline, ASiblingThatMustNotRunIsPassedOverAndChangesNothing) {
    const fs::path env = tmp() / "env";
    const std::string env_text = "export ZARN=\"" + exe_text("1.2.3") + "\"\n";
    platform::env_set("CLAUDE_ENV_FILE", platform::path_to_utf8(env));
    for (const auto& c : testing::unrunnable_builds()) {
        if (c.posix_only && platform::is_windows()) continue;
        std::error_code ec;
        fs::remove_all(plugin(), ec);
        version("1.2.3", true);
        const std::string old_bytes = exe_bytes("1.2.3");
        fs::create_directories(plugin() / "1.3.0" / "hooks");
        write_file(plugin() / "1.3.0" / "hooks" / "hooks.json", "{\"new\":1}");
        const fs::path bad = plugin() / "1.3.0" / EXE;
        c.make(bad);
        write_file(env, env_text);

        const std::string skipped =
            "[zarn] version trampoline: skipping " + exe_text("1.3.0") + ": " + c.why + "\n";
        ::testing::internal::CaptureStderr();
        version_trampoline_at(exe_text("1.2.3"));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), skipped) << c.name;
        EXPECT_EQ(read_file(env), env_text) << c.name;
        EXPECT_EQ(exe_bytes("1.2.3"), old_bytes) << c.name;
        EXPECT_FALSE(fs::exists(plugin() / "1.2.3" / "hooks")) << c.name;

        // An older sibling that may run is taken instead.
        version("1.2.4", true);
        ::testing::internal::CaptureStderr();
        version_trampoline_at(exe_text("1.2.3"));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  skipped + "[zarn] version trampoline: upgrading from 1.2.3 to 1.2.4\n")
            << c.name;
        EXPECT_EQ(parse_zarn_from_env_file(read_file(env)), exe_text("1.2.4")) << c.name;
        EXPECT_EQ(exe_bytes("1.2.3"), exe_bytes("1.2.4")) << c.name;
    }
}

#ifndef _WIN32
// A file of another user is never run, whoever could write it; root's own files are fine.
TEST_F(Trampoline, OnlyThisUsersOrRootsExecutableCounts) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    version("1.2.3", true);
    version("1.2.4", true);
    const std::string old_bytes = exe_bytes("1.2.3");
    const fs::path exe = plugin() / "1.2.4" / EXE;
    ASSERT_EQ(::chown(exe.c_str(), 65534, 65534), 0);
    ::testing::internal::CaptureStderr();
    version_trampoline_at(exe_text("1.2.3"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[zarn] version trampoline: skipping " + exe.string() + ": owned by another user\n");
    EXPECT_EQ(exe_bytes("1.2.3"), old_bytes);
}

// On POSIX a backslash is part of a folder's name: the env file names the real file.
TEST_F(Trampoline, ABackslashInThePluginFolderStaysInTheEnvFile) {
    const fs::path odd = tmp() / "pl\\ug";
    fs::create_directories(odd / "1.2.3");
    fs::create_directories(odd / "1.2.4");
    for (const char* v : {"1.2.3", "1.2.4"}) testing::make_stand_in_build(odd / v / "zarn", v);
    const fs::path env = tmp() / "env";
    platform::env_set("CLAUDE_ENV_FILE", env.string());
    ::testing::internal::CaptureStderr();
    version_trampoline_at((odd / "1.2.3" / "zarn").string());
    ::testing::internal::GetCapturedStderr();
    const auto named = parse_zarn_from_env_file(read_file(env));
    EXPECT_EQ(named, (odd / "1.2.4" / "zarn").string());
    EXPECT_TRUE(named && fs::is_regular_file(*named));
}
#endif

// Lines other hooks append while the switch runs are all kept: the switch only appends.
TEST_F(Trampoline, AppendsRacingASwitchKeepEveryLine) {
    version("1.2.3", true);
    version("1.2.4", true);
    const fs::path env = tmp() / "env";
    write_file(env, "");
    platform::env_set("CLAUDE_ENV_FILE", platform::path_to_utf8(env));
    constexpr int WRITERS = 4;
    constexpr int LINES = 150;
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
        writers.emplace_back([&, w] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < LINES; ++i) {
                append_to_env_file("export OTHER_" + std::to_string(w) + "_" + std::to_string(i) +
                                   "=\"x\"\n");
            }
        });
    }
    ::testing::internal::CaptureStderr();
    go = true;
    // Each switch runs the newer build twice (the candidate and its copy), which takes about a
    // second under wine: fewer switches there keep the test inside its limit.
    const int wanted = platform::is_windows() ? 8 : 40;
    int switches = 0;
    for (; switches < wanted; ++switches) version_trampoline_at(exe_text("1.2.3"));
    for (auto& t : writers) t.join();
    ::testing::internal::GetCapturedStderr();

    // Every line is whole and there once. An append that saw another one half-written may put a
    // line feed of its own first; the blank line that leaves is harmless when sourced.
    std::multiset<std::string> seen;
    for (const auto& line : split_env_lines(read_file(env))) {
        if (!line.empty()) seen.insert(line);
    }
    for (int w = 0; w < WRITERS; ++w) {
        for (int i = 0; i < LINES; ++i) {
            const std::string want =
                "export OTHER_" + std::to_string(w) + "_" + std::to_string(i) + "=\"x\"";
            EXPECT_EQ(seen.count(want), 1u) << want;
        }
    }
    EXPECT_EQ(seen.count("export ZARN=\"" + exe_text("1.2.4") + "\""),
              static_cast<std::size_t>(switches));
    EXPECT_EQ(seen.count("export LIVE=\"" + exe_text("1.2.4") + " live\""),
              static_cast<std::size_t>(switches));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(WRITERS * LINES + 2 * switches));
    EXPECT_EQ(parse_zarn_from_env_file(read_file(env)), exe_text("1.2.4"));
}

TEST_F(Trampoline, NothingNewerMeansNoOutputAndNoChange) {
    version("1.2.3", true);
    version("1.2.2", true);
    const std::string old_bytes = exe_bytes("1.2.3");
    const fs::path env = tmp() / "env";
    write_file(env, "export ZARN=\"x\"\r\n");
    platform::env_set("CLAUDE_ENV_FILE", platform::path_to_utf8(env));
    ::testing::internal::CaptureStderr();
    version_trampoline_at(exe_text("1.2.3"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(env), "export ZARN=\"x\"\r\n");
    EXPECT_EQ(exe_bytes("1.2.3"), old_bytes);
}

// A real build of a newer version is taken: the running file becomes that build and answers as
// that version, and the env file names it.
TEST_F(Trampoline, ARealNewerBuildIsTakenAndTheRunningFileBecomesIt) {
    version("1.2.3", true);
    const std::string next = testing::NEXT_VERSION;
    fs::create_directories(plugin() / next);
    fs::copy_file(testing::next_build_exe(), plugin() / next / EXE);
    const fs::path env = tmp() / "env";
    write_file(env, "");
    platform::env_set("CLAUDE_ENV_FILE", platform::path_to_utf8(env));
    ::testing::internal::CaptureStderr();
    version_trampoline_at(exe_text("1.2.3"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[zarn] version trampoline: upgrading from 1.2.3 to " + next + "\n");
    EXPECT_EQ(parse_zarn_from_env_file(read_file(env)), exe_text(next));
    EXPECT_EQ(exe_bytes("1.2.3"), read_file(testing::next_build_exe()));
    platform::SpawnSpec spec;
    spec.exe = plugin() / "1.2.3" / EXE;
    spec.args = {"--version"};
    auto ran = testing::run_child(spec, std::nullopt);
    ASSERT_TRUE(ran.ok());
    EXPECT_EQ(ran->out, "zarn " + next + "\n");
}

// The copy that will take the running file's place is checked itself, beside its target: one
// that fails leaves the target as it was and no file behind.
TEST_F(Trampoline, ACopyThatFailsItsCheckNeverTakesTheTargetsPlace) {
    version("1.2.3", true);
    version("1.2.4", true);
    const std::string old_bytes = exe_bytes("1.2.3");
    fs::path checked;
    const auto r = replace_with_copy(plugin() / "1.2.4" / EXE, plugin() / "1.2.3" / EXE,
                                     [&](const fs::path& copy) -> Status {
                                         checked = copy;
                                         EXPECT_EQ(read_file(copy), exe_bytes("1.2.4"));
                                         return make_error(ErrorKind::Refused, "no");
                                     });
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(checked.parent_path(), plugin() / "1.2.3");
    EXPECT_FALSE(fs::exists(checked));
    EXPECT_EQ(exe_bytes("1.2.3"), old_bytes);
    EXPECT_EQ(std::distance(fs::directory_iterator(plugin() / "1.2.3"), fs::directory_iterator()),
              1);
}

#ifndef _WIN32
// A newer build still being written when sessions start (runnable from its first byte): no
// session takes it before it is whole and closed, and the running file never holds a part of it.
TEST_F(Trampoline, ABuildStillBeingWrittenIsTakenOnlyOnceWhole) {
    version("1.2.3", true);
    const std::string old_bytes = exe_bytes("1.2.3");
    const std::string next = testing::NEXT_VERSION;
    const std::string whole = read_file(testing::next_build_exe());
    fs::create_directories(plugin() / next);
    const fs::path exe = plugin() / next / EXE;
    const fs::path env = tmp() / "env";
    write_file(env, "");
    platform::env_set("CLAUDE_ENV_FILE", platform::path_to_utf8(env));
    {
        std::ofstream out(exe, std::ios::binary);
        fs::permissions(exe, RUNNABLE);
        const std::size_t step = whole.size() / 4 + 1;
        for (std::size_t at = 0; at < whole.size(); at += step) {
            out.write(whole.data() + at,
                      static_cast<std::streamsize>(std::min(step, whole.size() - at)));
            out.flush();
            ::testing::internal::CaptureStderr();
            version_trampoline_at(exe_text("1.2.3"));
            EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                      "[zarn] version trampoline: skipping " + exe_text(next) +
                          ": does not report itself as this version\n")
                << at;
            EXPECT_EQ(read_file(env), "") << at;
            EXPECT_EQ(exe_bytes("1.2.3"), old_bytes) << at;
        }
    }
    ::testing::internal::CaptureStderr();
    version_trampoline_at(exe_text("1.2.3"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[zarn] version trampoline: upgrading from 1.2.3 to " + next + "\n");
    EXPECT_EQ(exe_bytes("1.2.3"), whole);
    EXPECT_EQ(parse_zarn_from_env_file(read_file(env)), exe_text(next));
}
#endif

TEST_F(Trampoline, ReplacingTheExecutableOfARunningCopyLeavesItRunning) {
    // A running program stands in for the hook's own executable.
    fs::create_directories(plugin() / "1.2.3");
    fs::create_directories(plugin() / "1.2.4");
    // Named as the tool, so the guarded end accepts it afterwards.
    const std::string name = platform::is_windows() ? "zarn.exe" : "zarn";
    const fs::path running = plugin() / "1.2.3" / name;
    const fs::path newer_exe = plugin() / "1.2.4" / name;
    fs::copy_file(testing::fake_exe("zarn_test_child"), running);
    fs::copy_file(testing::fake_exe("zarn_test_child"), newer_exe);
    {
        // Something that tells the copies apart.
        std::ofstream out(newer_exe, std::ios::binary | std::ios::app);
        out << "newer";
    }
    platform::SpawnSpec spec;
    spec.exe = running;
    spec.args = {"sleep", "20000"};
    auto pid = testing::start_child(spec);
    ASSERT_TRUE(pid.ok());
    // Wait (bounded) until it runs from the file.
    EXPECT_TRUE(testing::eventually([&] { return platform::process_exe_name(*pid).has_value(); },
                                    std::chrono::seconds(30)))
        << "the copy never ran";

    auto r = replace_with_copy(newer_exe, running);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    EXPECT_EQ(read_file(running), read_file(newer_exe));
    EXPECT_TRUE(platform::process_alive(*pid));
#ifndef _WIN32
    EXPECT_NE(fs::status(running).permissions() & fs::perms::owner_exec, fs::perms::none);
#endif
    // The replaced copy still runs as a program.
    platform::SpawnSpec again;
    again.exe = running;
    again.args = {"exit", "7"};
    auto rc = testing::run_child(again, std::nullopt);
    ASSERT_TRUE(rc.ok());
    EXPECT_EQ(rc->exit_code, 7);

    platform::end_process_guarded(*pid, platform::EndScope::Process);
}

}  // namespace version_trampoline_test
}  // namespace zarn
