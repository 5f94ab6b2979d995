// The SessionStart hook as Claude Code runs it: a packaged plugin folder, the command line from
// the plugin's hooks file, run under the fake host with the hook input on standard input.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "cli/parser.h"
#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/fake_claude.h"
#include "support/test_env.h"
#include "support/unrunnable.h"
#include "support/wine_start.h"
#include "util/version.h"

namespace zarn {
namespace session_start_e2e_test {
namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr const char* OLD_ID = "11111111-2222-3333-4444-555555555555";
constexpr const char* NEW_ID = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

// A fresh start of a session with no perch yet prints only the live-agent picker's spec: one
// JSON line whose context is the auto-pick block (no history here, so the starter prompt).
bool is_auto_pick_only(const std::string& out) {
    if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) return false;
    const auto doc = nlohmann::json::parse(out, nullptr, false);
    if (doc.is_discarded()) return false;
    const auto& hook = doc.value("hookSpecificOutput", nlohmann::json::object());
    const std::string context = hook.value("additionalContext", "");
    return hook.value("hookEventName", "") == "SessionStart" &&
           context.rfind("<mivo-live-auto-pick>\n{\"kind\":\"prompt-new\"", 0) == 0 &&
           context.size() > 23 && context.substr(context.size() - 23) == "\n</mivo-live-auto-pick>";
}

std::string input_with(const std::string& id, const std::string& source = "startup") {
    return "{\"session_id\":\"" + id + "\",\"source\":\"" + source +
           "\",\"tool_input\":{\"deep\":[[[]]]}}";
}

// Every command the plugin's hooks file names, by event.
std::vector<std::pair<std::string, std::string>> hook_commands() {
    auto doc = nlohmann::json::parse(
        read_file(platform::u8path(std::string(ZARN_SOURCE_DIR) + "/hooks/hooks.json")));
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [event, entries] : doc.at("hooks").items()) {
        for (auto& entry : entries) {
            for (auto& hook : entry.at("hooks"))
                out.emplace_back(event, hook.at("command").get<std::string>());
        }
    }
    return out;
}

class SessionStartE2e : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        project_ = tmp() / "project";
        env_file_ = tmp() / "session.env";
        fs::create_directories(project_);
        write_file(settings(), "{\"model\":\"x\"}");
    }

    // The layout the packaging script makes: <plugin>/<version>/ with the executable, the hooks
    // file and the manifest.
    // `build` is the executable put there (by default this build).
    fs::path package(const fs::path& plugin, const std::string& version,
                     const fs::path& build = testing::zarn_exe()) {
        const fs::path dir = plugin / version;
        fs::create_directories(dir / "hooks");
        fs::create_directories(dir / ".claude-plugin");
        fs::copy_file(build, dir / testing::zarn_exe().filename(),
                      fs::copy_options::overwrite_existing);
        fs::copy_file(platform::u8path(std::string(ZARN_SOURCE_DIR) + "/hooks/hooks.json"),
                      dir / "hooks" / "hooks.json", fs::copy_options::overwrite_existing);
        write_file(dir / ".claude-plugin" / "plugin.json",
                   "{\"name\":\"mivo\",\"version\":\"" + version + "\"}");
        return dir;
    }
    std::string exe_in(const fs::path& dir) {
        std::string s = platform::path_to_utf8(dir / testing::zarn_exe().filename());
        if (platform::is_windows()) std::replace(s.begin(), s.end(), '\\', '/');
        return s;
    }

    // One hook step under the fake host. `before` runs once the host's pid is known and before
    // the hook starts, for fixtures that record the host as the session's process.
    Outcome run_hook(const fs::path& root, const std::string& command, const std::string& input,
                     bool with_env_file = true,
                     const std::function<void(std::uint32_t)>& before = nullptr) {
        std::vector<std::string> args = {"--cwd", platform::path_to_utf8(project_), "--env",
                                         "CLAUDE_PLUGIN_ROOT=" + platform::path_to_utf8(root)};
        if (with_env_file)
            args.insert(args.end(),
                        {"--env", "CLAUDE_ENV_FILE=" + platform::path_to_utf8(env_file_)});
        args.insert(args.end(), {"--hook", command});
        const testing::Ran r = testing::run_fake_host(tmp(), args, input, before);
        return {r.code, r.out, r.err};
    }
    Outcome start(const fs::path& root, const std::string& input, bool with_env_file = true) {
        return run_hook(root, testing::hook_command("SessionStart"), input, with_env_file);
    }

    fs::path settings() const { return tmp() / "user" / ".claude" / "settings.json"; }
    std::string synced(const std::string& exe) {
        return "[zarn] synced settings.json env: ZARN=" + exe + " LIVE=" + exe + " live\n";
    }
    std::string exe_lines(const std::string& exe) {
        return "export ZARN=\"" + exe + "\"\nexport LIVE=\"" + exe + " live\"\n";
    }

    fs::path project_;
    fs::path env_file_;
};

TEST_F(SessionStartE2e, OneStartWritesTheEnvLinesAndSyncsSettingsQuietly) {
    const fs::path root = package(tmp() / "plugin", "1.10.10");
    const std::string exe = exe_in(root);
    Outcome r = start(root, input_with(NEW_ID));
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(is_auto_pick_only(r.out)) << r.out;
    EXPECT_EQ(r.err, synced(exe));
    EXPECT_EQ(read_file(env_file_), exe_lines(exe) + "export ZARN_SESSION_ID=\"" + NEW_ID + "\"\n");
    auto written = nlohmann::ordered_json::parse(read_file(settings()));
    EXPECT_EQ(written["env"]["ZARN"], exe);
    EXPECT_EQ(written["env"]["LIVE"], exe + " live");
    EXPECT_EQ(written.begin().key(), "model");

    // A second start of the same session appends again; settings are already current.
    r = start(root, input_with(NEW_ID));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    const std::string once = exe_lines(exe) + "export ZARN_SESSION_ID=\"" + NEW_ID + "\"\n";
    EXPECT_EQ(read_file(env_file_), once + once);
}

TEST_F(SessionStartE2e, InputWithoutASessionIdStillGetsTheExecutableLines) {
    const fs::path root = package(tmp() / "plugin", "1.10.10");
    for (const std::string& input : std::vector<std::string>{
             std::string(), std::string("not json"), std::string("{}"),
             std::string("{\"session_id\":\"\"}"), std::string("{\"session_id\":\"\xff\"}"),
             std::string("{\"session_id\":\"x\\\"; touch pwned; \\\"\"}")}) {
        fs::remove(env_file_);
        Outcome r = start(root, input);
        EXPECT_EQ(r.code, 0) << input;
        EXPECT_EQ(r.out, "") << input;
        EXPECT_EQ(read_file(env_file_), exe_lines(exe_in(root))) << input;
    }
    EXPECT_FALSE(fs::exists(project_ / "pwned"));
}

TEST_F(SessionStartE2e, WithoutAnEnvFileNothingIsWrittenAnywhere) {
    const fs::path root = package(tmp() / "plugin", "1.10.10");
    Outcome r = start(root, input_with(NEW_ID), false);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(is_auto_pick_only(r.out)) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(env_file_));
    EXPECT_EQ(read_file(settings()), "{\"model\":\"x\"}");
}

// An env file that cannot take the lines: the session still starts, and is told.
TEST_F(SessionStartE2e, AnEnvFileThatIsAFolderIsToldAndTheStartGoesOn) {
    const fs::path root = package(tmp() / "plugin", "1.10.10");
    env_file_ = tmp() / "env-folder";
    fs::create_directories(env_file_);
    Outcome r = start(root, input_with(NEW_ID));
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(is_auto_pick_only(r.out)) << r.out;
    EXPECT_NE(r.err.find("[zarn] env file: lines not written: "), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(env_file_));
}

TEST_F(SessionStartE2e, AClearStartMovesTheSessionsPerchToTheNewId) {
    const fs::path root = package(tmp() / "plugin", "1.10.10");
    Outcome r = run_hook(
        root, testing::hook_command("SessionStart"), input_with(NEW_ID, "clear"), true,
        [&](std::uint32_t host) {
            InfoJson info = InfoJson::create("mine", "listen", 0, OLD_ID, PerchState::Listener,
                                             host, std::nullopt);
            fs::create_directories(perch_dir("mine"));
            ASSERT_TRUE(write_info_json(info_file("mine"), info).ok());
            write_file(ready_file("mine"), "");
            // A perch of another session keeps its id.
            InfoJson other = InfoJson::create("other", "listen", 0, OLD_ID, PerchState::Listener,
                                              host + 100000, std::nullopt);
            fs::create_directories(perch_dir("other"));
            ASSERT_TRUE(write_info_json(info_file("other"), other).ok());
            write_file(ready_file("other"), "");
        });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_info_json(info_file("mine"))->session_id, NEW_ID);
    EXPECT_EQ(read_info_json(info_file("other"))->session_id, OLD_ID);
}

// A fresh start of a session whose perch has no `ready` marker: the picker's gate does not see
// the perch, the active-perch step does. The output stays one JSON line holding both blocks,
// since Claude Code would read a JSON line followed by text as plain text.
TEST_F(SessionStartE2e, APickerBlockAndAPerchBlockArriveInOneJsonLine) {
    const fs::path root = package(tmp() / "plugin", "1.10.10");
    Outcome r = run_hook(root, testing::hook_command("SessionStart"), input_with(NEW_ID), true,
                         [&](std::uint32_t host) {
                             InfoJson info =
                                 InfoJson::create("mine", "listen", 0, OLD_ID, PerchState::Listener,
                                                  host, std::nullopt);
                             info.pid = PidValue::text("BUSY");
                             fs::create_directories(perch_dir("mine"));
                             ASSERT_TRUE(write_info_json(info_file("mine"), info).ok());
                         });
    EXPECT_EQ(r.code, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    const auto doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    const std::string context = doc["hookSpecificOutput"].value("additionalContext", "");
    const auto pick = context.find("<mivo-live-auto-pick>\n");
    const auto perch = context.find("<zarn-active-perch id=\"mine\" live=\"false\">");
    EXPECT_EQ(pick, 0u) << context;
    ASSERT_NE(perch, std::string::npos) << context;
    EXPECT_LT(context.find("</mivo-live-auto-pick>"), perch);
}

TEST_F(SessionStartE2e, ANewerSiblingTakesOverTheEnvFileAndSettings) {
    const fs::path plugin = tmp() / "plugin";
    const fs::path old_root = package(plugin, "1.2.3");
    const std::string next = testing::NEXT_VERSION;
    const fs::path new_root = package(plugin, next, testing::next_build_exe());
    Outcome r = start(old_root, input_with(NEW_ID));
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(is_auto_pick_only(r.out)) << r.out;
    EXPECT_EQ(r.err, "[zarn] version trampoline: upgrading from 1.2.3 to " + next + "\n" +
                         synced(exe_in(new_root)));
    // The switch appends: its lines come last and win when the file is sourced.
    EXPECT_EQ(read_file(env_file_), exe_lines(exe_in(old_root)) + "export ZARN_SESSION_ID=\"" +
                                        NEW_ID + "\"\n" + exe_lines(exe_in(new_root)));
    EXPECT_EQ(nlohmann::json::parse(read_file(settings()))["env"]["ZARN"], exe_in(new_root));
    // The running copy was replaced under the running hook and still works.
    platform::SpawnSpec spec;
    spec.exe = old_root / testing::zarn_exe().filename();
    spec.args = {"--version"};
    auto v = testing::run_child(spec, std::nullopt);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->exit_code, 0);
    EXPECT_EQ(v->out, "zarn " + next + "\n");
}

// A newer sibling whose executable must not run: no switch, no copy, the env file and settings
// name the running version, and the next hook from the running folder still works.
TEST_F(SessionStartE2e, ASiblingThatMustNotRunTakesOverNothing) {
    // Files of the wrong kind, and files of the right kind that do not answer as the version
    // their folder names (cut short, another program, a script, this build).
    const auto& cases = testing::unrunnable_builds();
    for (const auto& c : cases) {
        if (c.posix_only && platform::is_windows()) continue;
        const fs::path plugin = tmp() / ("plugin-" + std::to_string(&c - cases.data()));
        const fs::path old_root = package(plugin, "1.2.3");
        const fs::path new_root = package(plugin, testing::NEXT_VERSION, testing::next_build_exe());
        write_file(new_root / "hooks" / "hooks.json", "{\"hooks\":{}}");
        const fs::path bad = new_root / testing::zarn_exe().filename();
        fs::remove(bad);
        c.make(bad);
        fs::remove(env_file_);
        write_file(settings(), "{\"model\":\"x\"}");
        const std::string old_hooks = read_file(old_root / "hooks" / "hooks.json");

        Outcome r = start(old_root, input_with(NEW_ID));
        EXPECT_EQ(r.code, 0) << c.name;
        EXPECT_EQ(r.err, "[zarn] version trampoline: skipping " + exe_in(new_root) + ": " + c.why +
                             "\n" + synced(exe_in(old_root)))
            << c.name;
        EXPECT_EQ(read_file(env_file_),
                  exe_lines(exe_in(old_root)) + "export ZARN_SESSION_ID=\"" + NEW_ID + "\"\n")
            << c.name;
        EXPECT_EQ(nlohmann::json::parse(read_file(settings()))["env"]["ZARN"], exe_in(old_root))
            << c.name;
        EXPECT_EQ(read_file(old_root / testing::zarn_exe().filename()),
                  read_file(testing::zarn_exe()))
            << c.name;
        EXPECT_EQ(read_file(old_root / "hooks" / "hooks.json"), old_hooks) << c.name;
    }
}

TEST_F(SessionStartE2e, EveryHookCommandIsKnownAndRunsFromAPackagedFolder) {
    const fs::path root = package(tmp() / "plugin", "1.10.10");
    const auto commands = hook_commands();
    ASSERT_GE(commands.size(), 7u);
    for (const auto& [event, command] : commands) {
        const std::string prefix = "\"${CLAUDE_PLUGIN_ROOT}/zarn\" ";
        ASSERT_EQ(command.rfind(prefix, 0), 0u) << command;
        const std::string word = command.substr(prefix.size());
        auto parsed = cli::parse_cli({"zarn", word});
        EXPECT_TRUE(std::holds_alternative<cli::Cli>(parsed)) << event << ": " << word;
        Outcome r = run_hook(root, command, input_with(NEW_ID));
        EXPECT_NE(r.code, 64) << event << ": " << r.err;
        EXPECT_NE(r.code, 2) << event;
        if (word == "plugin-session-start") {
            EXPECT_EQ(r.code, 0) << r.err;
        }
    }
}

TEST_F(SessionStartE2e, TheHostEndsItsBackgroundCommandAfterTheLastStep) {
    // A program named as the tool, so the host's guarded end accepts it.
    const fs::path bg = tmp() / "bin" / testing::zarn_exe().filename();
    fs::create_directories(bg.parent_path());
    fs::copy_file(testing::fake_exe("zarn_test_child"), bg);
    const fs::path pid_file = tmp() / "bg.pid";
    const fs::path started = tmp() / "bg.started";
    // The pid is flushed when standard output moves on to the second file, so the step that
    // waits for that file knows the pid is on disk.
    platform::SpawnSpec spec;
    spec.exe = testing::fake_exe("claude");
    spec.args = {"--background",
                 platform::path_to_utf8(bg),
                 "to",
                 platform::path_to_utf8(pid_file),
                 "pid",
                 "to",
                 platform::path_to_utf8(started),
                 "sleep",
                 "60000",
                 "--end",
                 platform::path_to_utf8(testing::fake_exe("claude_shim")),
                 "--wait-for",
                 platform::path_to_utf8(started)};
    auto r = testing::run_child(spec, std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exit_code, 0) << r->err;
    const std::string pid_text = read_file(pid_file);
    ASSERT_FALSE(pid_text.empty());
    const auto pid = static_cast<std::uint32_t>(std::stoul(pid_text));
    EXPECT_TRUE(testing::eventually([&] { return !platform::process_alive(pid); },
                                    std::chrono::seconds(30)));
}

#ifndef _WIN32
// Bash sources the env file before each of the session's commands.
std::string source_and_print(const fs::path& env, const fs::path& cwd) {
    platform::SpawnSpec spec;
    spec.exe = "/bin/bash";
    spec.args = {"-c", ". \"$1\" && printf '%s' \"$ZARN\"", "bash", env.string()};
    spec.cwd = cwd;
    auto r = testing::run_child(spec, std::nullopt);
    return r ? r->out : "";
}

TEST_F(SessionStartE2e, AnOddFolderNameReachesTheShellAndSettingsExactly) {
    const fs::path plugin = tmp() / "we $HOME \"q\" `touch pwned` \\ x";
    const fs::path root = package(plugin, "1.10.10");
    Outcome r = start(root, input_with(NEW_ID));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(source_and_print(env_file_, project_), exe_in(root));
    // The backslash stays a backslash: $ZARN names the executable that is there.
    EXPECT_EQ(exe_in(root), (root / testing::zarn_exe().filename()).string());
    EXPECT_TRUE(fs::is_regular_file(source_and_print(env_file_, project_)));
    EXPECT_EQ(nlohmann::json::parse(read_file(settings()))["env"]["ZARN"], exe_in(root));
    EXPECT_FALSE(fs::exists(project_ / "pwned"));
}

TEST_F(SessionStartE2e, AHostileSessionIdRunsNothingWhenTheFileIsSourced) {
    const fs::path root = package(tmp() / "plugin", "1.10.10");
    Outcome r = start(root, "{\"session_id\":\"x\\\"; touch pwned; \\\"\"}");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(read_file(env_file_).find("ZARN_SESSION_ID"), std::string::npos);
    EXPECT_EQ(source_and_print(env_file_, project_), exe_in(root));
    EXPECT_FALSE(fs::exists(project_ / "pwned"));
}

TEST(PackageScript, LaysOutAVersionFolderTheHookCanRunFrom) {
    testing::TempDir tmp;
    platform::SpawnSpec spec;
    spec.exe = "/bin/bash";
    spec.args = {std::string(ZARN_SOURCE_DIR) + "/scripts/package", testing::zarn_exe().string(),
                 (tmp.path() / "plugin").string()};
    auto r = testing::run_child(spec, std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exit_code, 0) << r->err;
    const fs::path dir = tmp.path() / "plugin" / build_version();
    EXPECT_TRUE(fs::exists(dir / "zarn"));
    EXPECT_EQ(read_file(dir / "hooks" / "hooks.json"),
              read_file(platform::u8path(std::string(ZARN_SOURCE_DIR) + "/hooks/hooks.json")));
    const auto manifest = nlohmann::json::parse(read_file(dir / ".claude-plugin" / "plugin.json"));
    EXPECT_EQ(manifest["name"], "mivo");
    EXPECT_EQ(manifest["version"], std::string(build_version()));
    EXPECT_TRUE(manifest["author"].is_object());
    // The folder is also the marketplace quorl, offering the version just packaged from the
    // folder's own repository.
    const auto market = nlohmann::json::parse(
        read_file(tmp.path() / "plugin" / ".claude-plugin" / "marketplace.json"));
    EXPECT_EQ(market["name"], "quorl");
    ASSERT_EQ(market["plugins"].size(), 1u);
    EXPECT_EQ(market["plugins"][0]["name"], "mivo");
    const auto& source = market["plugins"][0]["source"];
    EXPECT_EQ(source["source"], "git-subdir");
    EXPECT_EQ(source["path"], std::string(build_version()));
    EXPECT_EQ(source["url"], "file://" + (tmp.path() / "plugin").string());
    EXPECT_TRUE(fs::exists(tmp.path() / "plugin" / ".git"));
}
#endif

}  // namespace session_start_e2e_test
}  // namespace zarn
