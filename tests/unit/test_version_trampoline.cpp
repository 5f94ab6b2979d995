#include "common/host/version_trampoline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/test_env.h"

namespace zarn {
namespace {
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
    fs::path plugin() const { return tmp() / "plugin"; }
    // A version folder; `exe` says whether it holds the executable.
    void version(const std::string& name, bool exe, const std::string& content = "new") {
        fs::create_directories(plugin() / name);
        if (exe) write_file(plugin() / name / "zarn", content + name);
    }
    std::string exe_text(const std::string& name) const {
        std::string s = platform::path_to_utf8(plugin()) + "/" + name + "/zarn";
        std::replace(s.begin(), s.end(), '\\', '/');
        return s;
    }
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

TEST_F(Trampoline, SwitchRewritesTheEnvFileAndBackfillsExecutableAndHooks) {
    version("1.2.3", true, "old");
    version("1.2.4", true);
    write_file(plugin() / "1.2.4" / "hooks" / "hooks.json", "{\"new\":1}");
    const fs::path env = tmp() / "env";
    write_file(env, "export ZARN=\"" + exe_text("1.2.3") + "\"\r\nexport ZARN_SESSION_ID=\"s\"\r\n");
    platform::env_set("CLAUDE_ENV_FILE", platform::path_to_utf8(env));

    ::testing::internal::CaptureStderr();
    version_trampoline_at(exe_text("1.2.3"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[zarn] version trampoline: upgrading from 1.2.3 to 1.2.4\n");
    EXPECT_EQ(read_file(env), "export ZARN=\"" + exe_text("1.2.4") + "\"\nexport ZARN_SESSION_ID=\"s\"\n");
    EXPECT_EQ(read_file(plugin() / "1.2.3" / "zarn"), "new1.2.4");
    EXPECT_EQ(read_file(plugin() / "1.2.3" / "hooks" / "hooks.json"), "{\"new\":1}");
    for (const auto& e : fs::directory_iterator(plugin() / "1.2.3")) {
        EXPECT_EQ(e.path().extension() == ".tmp", false) << e.path();
    }

    // Without an env file the switch still reports and copies.
    platform::env_unset("CLAUDE_ENV_FILE");
    write_file(plugin() / "1.2.3" / "zarn", "old");
    ::testing::internal::CaptureStderr();
    version_trampoline_at(exe_text("1.2.3"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[zarn] version trampoline: upgrading from 1.2.3 to 1.2.4\n");
    EXPECT_EQ(read_file(plugin() / "1.2.3" / "zarn"), "new1.2.4");
}

TEST_F(Trampoline, NothingNewerMeansNoOutputAndNoChange) {
    version("1.2.3", true, "old");
    version("1.2.2", true);
    const fs::path env = tmp() / "env";
    write_file(env, "export ZARN=\"x\"\r\n");
    platform::env_set("CLAUDE_ENV_FILE", platform::path_to_utf8(env));
    ::testing::internal::CaptureStderr();
    version_trampoline_at(exe_text("1.2.3"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(env), "export ZARN=\"x\"\r\n");
    EXPECT_EQ(read_file(plugin() / "1.2.3" / "zarn"), "old1.2.3");
}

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
    auto pid = platform::start_detached(spec);
    ASSERT_TRUE(pid.ok());
    // Wait (bounded) until it runs from the file.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!platform::process_exe_name(*pid) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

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
    auto rc = platform::run_piped(again, std::nullopt);
    ASSERT_TRUE(rc.ok());
    EXPECT_EQ(rc->exit_code, 7);

    platform::end_process_guarded(*pid, platform::EndScope::Process);
}

}  // namespace
}  // namespace zarn
