// The plugin installed the way a user installs it: the packaging script's folder added as the
// local marketplace quorl, then `claude plugin install mivo@quorl`, all inside the test's own
// config folder. What the sessions of that client then run, what an update to a newer or to the
// same version changes, and what an uninstall leaves.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/live/wrapper_pid_file.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "real_client.h"
#include "support/e2e.h"
#include "support/process_reaper.h"
#include "util/version.h"

namespace zarn::testing {
namespace install_real_test {

using nlohmann::json;
using nlohmann::ordered_json;

bool holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class InstalledPlugin : public RealClientTest {
  protected:
    // The folder the packaging script fills: each version folder and the marketplace file.
    fs::path marketplace() const { return tmp() / "plugin"; }

    // One `claude plugin ...` command, which must succeed.
    void plugin_command(const std::vector<std::string>& args) {
        std::vector<std::string> all{"plugin"};
        all.insert(all.end(), args.begin(), args.end());
        const ClientRun r = run_client(all, "");
        EXPECT_EQ(r.code, 0) << command_line_text(all) << "\n" << r.out << r.err;
    }

    // The install as the README gives it; the install path the client recorded.
    fs::path install(const std::string& version) {
        package(version);
        plugin_command({"marketplace", "add", marketplace().string()});
        plugin_command({"install", "mivo@quorl"});
        auto path = install_path();
        EXPECT_TRUE(path.has_value()) << "no install record for mivo@quorl";
        return path.value_or(fs::path());
    }

    // One of the repository's scripts run with bash from a plain shell: no session's $ZARN.
    Ran script_run(const std::string& name, const std::vector<std::string>& args) {
        std::vector<std::string> all{(fs::path(ZARN_SOURCE_DIR) / "scripts" / name).string()};
        all.insert(all.end(), args.begin(), args.end());
        auto r = run_system("bash", all);
        EXPECT_TRUE(r.has_value()) << "no bash";
        return r.value_or(Ran{});
    }

    // What the client's install record names for the plugin, as the tool reads it.
    std::optional<fs::path> install_path() const {
        const fs::path record = config_dir() / "plugins" / "installed_plugins.json";
        if (!fs::exists(record)) return std::nullopt;
        const json doc = json::parse(read_file(record), nullptr, false);
        if (!doc.is_object() || !doc.contains("plugins") || !doc["plugins"].contains("mivo@quorl"))
            return std::nullopt;
        const json& entries = doc["plugins"]["mivo@quorl"];
        if (!entries.is_array() || entries.empty()) return std::nullopt;
        return fs::path(entries[0].value("installPath", ""));
    }

    // Whether the client lists the plugin as enabled; nothing when it does not list it.
    std::optional<bool> listed_enabled() {
        const ClientRun r = run_client({"plugin", "list", "--json"}, "");
        const json list = json::parse(r.out, nullptr, false);
        if (!list.is_array()) return std::nullopt;
        for (const auto& entry : list)
            if (entry.is_object() && entry.value("id", "") == "mivo@quorl")
                return entry.value("enabled", true);
        return std::nullopt;
    }

    // A session turn that runs one Bash command and then answers; the model calls it made.
    std::vector<StubRequest> bash_turn(const std::vector<std::string>& session_args,
                                       const std::string& command) {
        script(json::array({{{"tool", {{"name", "Bash"}, {"input", {{"command", command}}}}}},
                            {{"tool_result", true}, {"text", "done"}}}));
        const std::size_t before = messages_requests().size();
        std::vector<std::string> args{"-p", "--output-format", "json", "--allowedTools", "Bash"};
        args.insert(args.end(), session_args.begin(), session_args.end());
        const ClientRun run = run_client(args, "go");
        EXPECT_EQ(run.code, 0) << run.err;
        auto calls = messages_requests();
        calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
        EXPECT_GE(calls.size(), 2u) << "the turn did not call the model twice";
        return calls;
    }

    // The output of the turn's Bash call, as the model got it.
    std::string bash_output(const std::vector<StubRequest>& calls) {
        return calls.empty() ? std::string() : calls.back().last_tool_result();
    }

    // `zarn poll ID listen` started from `exe` as a session's Monitor would start it; the pid of
    // the process that ends up registered as the perch's listener.
    std::optional<std::uint32_t> listener_from(const fs::path& exe, const std::string& id,
                                               std::uint32_t& started) {
        auto pid = platform::start_detached({exe, {"poll", id, "listen"}, std::nullopt, project()});
        if (!pid) {
            ADD_FAILURE() << "the listener did not start: " << pid.error().message;
            return std::nullopt;
        }
        started = *pid;
        reaper().track(*pid);
        auto seen = wait_for_listener(id, std::chrono::seconds(30));
        if (!seen) return std::nullopt;
        reaper().track(seen->pid);
        return seen->pid;
    }
};

// "[text]", as the Bash calls print a variable.
std::string bracketed(const std::string& text) {
    std::string out;
    out.append(1, '[').append(text).append(1, ']');
    return out;
}

fs::path running_exe(std::uint32_t pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
}

// Install, two sessions exchanging a message, the session start's blocks, and the uninstall,
// all on one installation.
TEST_F(InstalledPlugin, SessionsRunTheInstalledVersionFolderAndTalkUntilItIsUninstalled) {
    const fs::path installed = install(std::string(build_version()));
    // The client copied the plugin into a version folder of its own, beside its later versions.
    EXPECT_EQ(installed, config_dir() / "plugins" / "cache" / "quorl" / "mivo" / build_version());
    ASSERT_TRUE(fs::exists(installed / "zarn"));
    const std::string exe = (installed / "zarn").string();
    // What the packaging script writes passes the client's strict checks.
    plugin_command({"validate", "--strict", marketplace().string()});
    plugin_command({"validate", "--strict", (marketplace() / build_version()).string()});

    // Session A: its commands call the installed executable; it takes the inbox alice, and its
    // Bash call then waits until session B has sent alice a message; its next Bash call brings
    // the message along.
    const std::string a = fresh_uuid();

    // A perch of session A recorded without its Claude Code process and without a ready marker:
    // the picker's gate, which looks by process, does not see it, the active-perch step knows it
    // by A's session id, so A's fresh start prints both blocks. A perch of no session (no
    // process, another session id) is shown to nobody.
    for (const auto& [name, session] :
         {std::pair<std::string, std::string>{"carol", a}, {"dora", "s"}}) {
        InfoJson rec = InfoJson::create(name, "listen", 0, session, PerchState::Listener,
                                        std::nullopt, std::nullopt);
        rec.pid = PidValue::text("BUSY");
        fs::create_directories(perch_dir(name));
        ASSERT_TRUE(write_info_json(info_file(name), rec).ok());
    }
    const fs::path go = tmp() / "go";
    script(json::array(
        {{{"last_user", "take alice"},
          {"tool_result", false},
          {"tool",
           {{"name", "Bash"},
            {"input",
             {{"command", R"(printf '[%s]' "$ZARN" && "$ZARN" setup alice && echo ALICE-TAKEN && )"
                          "while [ ! -f '" +
                              go.string() + "' ]; do sleep 0.1; done"}}}}}},
         {{"last_user", "ALICE-TAKEN"},
          {"tool", {{"name", "Bash"}, {"input", {{"command", "echo SECOND-CALL"}}}}}},
         {{"last_user", "SECOND-CALL"}, {"text", "done"}},
         {{"last_user", "send to alice"},
          {"tool_result", false},
          {"tool",
           {{"name", "Bash"},
            {"input",
             {{"command",
               R"(echo 'hello alice, bob here' | "$ZARN" send alice bob && echo SENT)"}}}}}},
         {{"last_user", "SENT"}, {"text", "done"}}}));
    const std::vector<std::string> turn{"-p", "--output-format", "json", "--allowedTools", "Bash"};
    auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), turn.begin(), turn.end());
        return more;
    };
    auto session_a = std::async(std::launch::async, [&] {
        return run_client(with({"--session-id", a}), "take alice");
    });
    ASSERT_TRUE(
        eventually([&] { return fs::exists(info_file("alice")); }, std::chrono::seconds(60)))
        << "session A did not take alice";

    const std::string b = fresh_uuid();
    const ClientRun sent = run_client(with({"--session-id", b}), "send to alice");
    write_file(go, "");
    const ClientRun ran_a = session_a.get();
    ASSERT_EQ(sent.code, 0) << sent.err;
    ASSERT_EQ(ran_a.code, 0) << ran_a.err;
    const auto b_calls = messages_requests(b);
    ASSERT_GE(b_calls.size(), 2u);
    EXPECT_TRUE(holds(b_calls.back().last_tool_result(), "SENT"))
        << b_calls.back().last_tool_result();

    const auto calls = messages_requests(a);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(holds(calls[1].last_tool_result(), bracketed(exe) + "alice"))
        << calls[1].last_tool_result();
    // Every block of the session start reached the model as text, none as raw JSON.
    const std::string start = calls.front().all_text();
    EXPECT_TRUE(holds(start, "<mivo-live-auto-pick>")) << start;
    EXPECT_TRUE(holds(start, "<zarn-active-perch id=\"carol\"")) << start;
    EXPECT_FALSE(holds(start, "<zarn-active-perch id=\"dora\"")) << start;
    EXPECT_FALSE(holds(start, "hookSpecificOutput")) << start;
    // The message came with the tool use after it was sent, not before.
    EXPECT_FALSE(holds(calls[1].all_text(), "hello alice, bob here"));
    const std::string brought = calls[2].after_last_tool_result();
    EXPECT_TRUE(holds(brought, "hello alice, bob here")) << brought;
    EXPECT_TRUE(holds(brought, "bob")) << brought;

    // Uninstalled, no hook of the tool runs: the session start leaves no session id in the
    // session's environment and no block in the context, and nothing of the tool keeps running.
    plugin_command({"uninstall", "mivo@quorl"});
    EXPECT_EQ(install_path(), std::nullopt);
    const std::string c = fresh_uuid();
    const auto after = bash_turn({"--session-id", c}, R"(printf '[%s]' "$ZARN_SESSION_ID")");
    ASSERT_GE(after.size(), 2u);
    EXPECT_TRUE(holds(bash_output(after), "[]")) << bash_output(after);
    EXPECT_FALSE(holds(after.front().all_text(), "zarn-active-perch"));
    EXPECT_FALSE(holds(after.front().all_text(), "mivo-live-auto-pick"));
    for (const auto& [pid, words] : processes_naming_home(home())) {
        EXPECT_FALSE(!words.empty() && holds(words[0], config_dir().string()))
            << "still runs: " << command_line_text(words);
    }
}

// The road the README gives a user: scripts/install-plugin, two sessions exchanging a message,
// the same script again for a newer version, then scripts/uninstall-plugin from a plain shell,
// after which nothing of the plugin runs or is named, and the user's own settings are as they
// were.
TEST_F(InstalledPlugin, TheReadmesInstallUpgradeAndUninstallLeaveNothingWorking) {
    ordered_json own;
    own["cleanupPeriodDays"] = 30;
    own["env"] = {{"KEEP_ME", "1"}};
    own["includeCoAuthoredBy"] = false;
    write_file(config_dir() / "settings.json", own.dump(2));
    const fs::path market = tmp() / "quorl";
    const fs::path cache = config_dir() / "plugins" / "cache" / "quorl" / "mivo";

    const Ran installed =
        script_run("install-plugin", {"--exe", zarn_exe().string(), "--out", market.string()});
    ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
    ASSERT_EQ(install_path(), cache / build_version());

    // Session A takes alice; session B sends to it; A's next turn brings the message.
    const std::string a = fresh_uuid();
    auto took = bash_turn({"--session-id", a}, R"("$ZARN" setup alice && echo TAKEN)");
    ASSERT_TRUE(holds(bash_output(took), "TAKEN")) << bash_output(took);
    auto sent = bash_turn({"--session-id", fresh_uuid()},
                          R"(echo 'hello alice, bob here' | "$ZARN" send alice bob && echo SENT)");
    ASSERT_TRUE(holds(bash_output(sent), "SENT")) << bash_output(sent);
    bool arrived = false;
    for (const auto& call : bash_turn({"--resume", a}, "echo AGAIN")) {
        arrived = arrived || holds(call.all_text(), "hello alice, bob here");
    }
    EXPECT_TRUE(arrived) << "alice's session never got bob's message";

    // The upgrade: the same script, a newer version.
    const Ran upgraded = script_run("install-plugin", {"--exe", zarn_exe().string(), "--version",
                                                       "999.0.0", "--out", market.string()});
    ASSERT_EQ(upgraded.code, 0) << upgraded.out << upgraded.err;
    ASSERT_EQ(install_path(), cache / "999.0.0");
    auto newer = bash_turn({"--session-id", fresh_uuid()}, R"(printf '[%s]' "$ZARN")");
    EXPECT_TRUE(holds(bash_output(newer), bracketed((cache / "999.0.0" / "zarn").string())))
        << bash_output(newer);
    EXPECT_TRUE(holds(read_file(config_dir() / "settings.json"), "999.0.0"));

    // An older checkout run afterwards never goes down by itself; asked to, it does, and the
    // newer version put back leaves the road as it was.
    const std::vector<std::string> older = {"--exe", zarn_exe().string(), "--version", "1.0.0",
                                            "--out", market.string()};
    const Ran refused = script_run("install-plugin", older);
    EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
    EXPECT_TRUE(holds(refused.err, "--allow-downgrade")) << refused.err;
    EXPECT_EQ(install_path(), cache / "999.0.0");
    auto asked = older;
    asked.push_back("--allow-downgrade");
    const Ran downgraded = script_run("install-plugin", asked);
    ASSERT_EQ(downgraded.code, 0) << downgraded.out << downgraded.err;
    EXPECT_EQ(install_path(), cache / "1.0.0");
    const Ran back = script_run("install-plugin", {"--exe", zarn_exe().string(), "--version",
                                                   "999.0.0", "--out", market.string()});
    ASSERT_EQ(back.code, 0) << back.out << back.err;
    ASSERT_EQ(install_path(), cache / "999.0.0");

    // Something of the plugin running when the user uninstalls: a listener of each version.
    std::uint32_t started = 0;
    const auto old_listener = listener_from(cache / build_version() / "zarn", "carol", started);
    ASSERT_TRUE(old_listener.has_value());
    const auto new_listener = listener_from(cache / "999.0.0" / "zarn", "dave", started);
    ASSERT_TRUE(new_listener.has_value());

    const Ran removed = script_run("uninstall-plugin", {});
    EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
    for (const auto pid : {*old_listener, *new_listener}) {
        EXPECT_TRUE(eventually([&] { return !platform::process_alive(pid); }))
            << "listener " << pid << " still runs";
    }
    for (const auto& [pid, words] : processes_naming_home(home())) {
        EXPECT_FALSE(!words.empty() && holds(words[0], config_dir().string()))
            << "still runs: " << command_line_text(words);
    }
    // Every entry of the user's own is as it was, byte for byte as printed; the client orders
    // the keys of the file as it likes when it writes it, so each is compared on its own.
    const std::string after = read_file(config_dir() / "settings.json");
    EXPECT_FALSE(holds(after, "\"ZARN\"")) << after;
    EXPECT_FALSE(holds(after, "\"LIVE\"")) << after;
    EXPECT_TRUE(holds(after, "\"env\": {\n    \"KEEP_ME\": \"1\"\n  }")) << after;
    const ordered_json kept = ordered_json::parse(after, nullptr, false);
    ASSERT_TRUE(kept.is_object()) << after;
    for (const auto& [key, value] : own.items()) {
        ASSERT_TRUE(kept.contains(key)) << key << " is gone:\n" << after;
        EXPECT_EQ(kept[key].dump(2), value.dump(2)) << key;
    }

    const ClientRun listed = run_client({"plugin", "list"}, "");
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_FALSE(holds(listed.out, "mivo")) << listed.out;
    auto fresh = bash_turn({"--session-id", fresh_uuid()}, R"(printf '[%s|%s]' "$ZARN" "$LIVE")");
    EXPECT_TRUE(holds(bash_output(fresh), "[|]")) << bash_output(fresh);
    // The data stays unless the user asks for it to go.
    EXPECT_TRUE(fs::exists(info_file("alice")));
}

// The last line of a script run that is not empty, from standard error when the run failed.
std::string last_line(const Ran& ran) {
    std::string text = ran.code == 0 ? ran.out : ran.err;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const auto cut = text.rfind('\n');
    return cut == std::string::npos ? text : text.substr(cut + 1);
}

// Every build of the install script's road, the version number kept or not, is the one the
// client's copy then holds, or the script says it is not and fails: Claude Code updates by
// version number alone, so a new build of the same version needs installing afresh, with the
// user's data and settings kept. With the client's copy of a lower version back in use and the
// higher one's folder left orphaned, the uninstall stops with the copy in use.
TEST_F(InstalledPlugin, EveryBuildTheInstallScriptIsGivenIsTheCopySessionsRunOrItFails) {
    ordered_json own;
    own["env"] = {{"KEEP_ME", "1"}};
    write_file(config_dir() / "settings.json", own.dump(2));
    const fs::path market = tmp() / "quorl";
    const fs::path cache = config_dir() / "plugins" / "cache" / "quorl" / "mivo";
    const std::string version(build_version());

    // Another build of the same version: the same program with bytes of its own at the end,
    // which the loader leaves unread.
    const fs::path second = tmp() / "second" / "zarn";
    fs::create_directories(second.parent_path());
    write_file(second, read_file(zarn_exe()) + "another build of the same version\n");
    fs::permissions(second, fs::perms::owner_all, fs::perm_options::add);

    // A client whose uninstall and install report success and change nothing, in front of the
    // real one: the copy then stays what it was.
    const fs::path stuck = tmp() / "stuck-client";
    fs::create_directories(stuck);
    write_file(stuck / "claude",
               "#!/bin/sh\n"
               "case \"$1 $2\" in 'plugin install' | 'plugin uninstall') exit 0 ;; esac\n"
               "exec '" +
                   client().string() + "' \"$@\"\n");
    fs::permissions(stuck / "claude", fs::perms::owner_all, fs::perm_options::add);
    const std::string path = platform::env_get("PATH").value_or("/usr/bin:/bin");

    struct Row {
        std::string what;
        fs::path exe;
        std::string version;  // empty: the project's
        bool allow_downgrade = false;
        bool stuck_client = false;
        bool disabled = false;  // the user disabled the plugin before the run
        int code;
        std::string last;    // a part of the last line
        std::string folder;  // the version folder installed afterwards
        fs::path copy_of;    // what the installed folder's executable is, byte for byte
    };
    const std::string done = "install-plugin: done";
    const std::vector<Row> rows = {
        {"first install", zarn_exe(), "", false, false, false, 0, done, version, zarn_exe()},
        {"same build again", zarn_exe(), "", false, false, false, 0, done, version, zarn_exe()},
        {"another build, same version", second, "", false, false, false, 0, done, version, second},
        {"the first build back, disabled", zarn_exe(), "", false, false, true, 0, done, version,
         zarn_exe()},
        {"a client that keeps its copy", second, "", false, true, false, 1,
         "is still not the build", version, zarn_exe()},
        {"higher version", next_build_exe(), NEXT_VERSION, false, false, false, 0, done,
         NEXT_VERSION, next_build_exe()},
        {"lower version", second, "", false, false, false, 1, "--allow-downgrade", NEXT_VERSION,
         next_build_exe()},
        // The client puts its orphaned folder of the lower version back, which holds the
        // first build.
        {"lower version, allowed", second, "", true, false, false, 0, done, version, second},
    };
    const fs::path plugin_data = config_dir() / "plugins" / "data" / "mivo-quorl";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args{"--exe", row.exe.string(), "--out", market.string()};
        if (!row.version.empty()) args.insert(args.end(), {"--version", row.version});
        if (row.allow_downgrade) args.push_back("--allow-downgrade");
        if (row.disabled) plugin_command({"disable", "mivo@quorl"});
        if (row.stuck_client) platform::env_set("PATH", stuck.string() + ":" + path);
        const Ran ran = script_run("install-plugin", args);
        platform::env_set("PATH", path);
        if (row.disabled) {
            EXPECT_EQ(listed_enabled(), std::optional<bool>(false)) << "the plugin was enabled";
            plugin_command({"enable", "mivo@quorl"});
        }
        EXPECT_EQ(ran.code, row.code) << ran.out << ran.err;
        EXPECT_TRUE(holds(last_line(ran), row.last)) << ran.out << ran.err;
        if (row.code != 0) {
            EXPECT_FALSE(holds(ran.out, done)) << ran.out;
        }
        ASSERT_EQ(install_path(), cache / row.folder);
        EXPECT_TRUE(read_file(cache / row.folder / "zarn") == read_file(row.copy_of))
            << "the client's copy is not " << row.copy_of;

        if (row.what == "first install") {
            // What is the user's and must outlive an install afresh: a perch in the data
            // folder and the client's data folder of the plugin.
            InfoJson rec = InfoJson::create("carol", "listen", 0, "s", PerchState::Listener,
                                            std::nullopt, std::nullopt);
            fs::create_directories(perch_dir("carol"));
            ASSERT_TRUE(write_info_json(info_file("carol"), rec).ok());
            fs::create_directories(plugin_data);
            write_file(plugin_data / "kept", "1");
        }
        if (row.what == "another build, same version") {
            // A new session runs the second build.
            const std::string cmd =
                "cmp -s \"$ZARN\" '" + second.string() + "' && printf '[%s]' \"$ZARN\"";
            auto calls = bash_turn({"--session-id", fresh_uuid()}, cmd);
            EXPECT_TRUE(holds(bash_output(calls), bracketed((cache / version / "zarn").string())))
                << bash_output(calls);
            EXPECT_TRUE(fs::exists(plugin_data / "kept")) << "the plugin's data went";
            EXPECT_TRUE(fs::exists(info_file("carol")));
            const std::string settings = read_file(config_dir() / "settings.json");
            EXPECT_TRUE(holds(settings, "\"KEEP_ME\": \"1\"")) << settings;
            EXPECT_TRUE(holds(settings, "\"ZARN\"")) << settings;
        }
    }

    // The higher version's folder is still there, orphaned; the uninstall stops with the copy
    // the client has installed.
    ASSERT_TRUE(fs::exists(cache / NEXT_VERSION / ".orphaned_at"));
    const Ran removed = script_run("uninstall-plugin", {});
    EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
    EXPECT_TRUE(holds(removed.out, "(with " + (cache / version / "zarn").string() + ")"))
        << removed.out;
}

// A repackage of the same version changes nothing that runs; a newer version, once the client
// updates to it, is what the next session runs and what a listener started from the older
// version hands over to.
TEST_F(InstalledPlugin, AnUpdateToANewerVersionIsWhatSessionsAndListenersThenRun) {
    const fs::path first = install(std::string(build_version()));
    const fs::path first_exe = first / "zarn";
    ASSERT_TRUE(fs::exists(first_exe));

    package(std::string(build_version()));
    plugin_command({"update", "mivo@quorl"});
    EXPECT_EQ(install_path(), first);
    std::uint32_t started = 0;
    auto same = listener_from(first_exe, "alice", started);
    ASSERT_TRUE(same.has_value()) << "no listener for alice";
    EXPECT_EQ(*same, started) << "the listener handed over to a copy of its own version";

    const std::string newer_version = "999.0.0";
    package(newer_version);
    plugin_command({"update", "mivo@quorl"});
    const fs::path newer = config_dir() / "plugins" / "cache" / "quorl" / "mivo" / newer_version;
    EXPECT_EQ(install_path(), newer);
    ASSERT_TRUE(fs::exists(newer / "zarn"));

    // The next session's commands call the newer executable.
    auto calls = bash_turn({"--session-id", fresh_uuid()}, R"(printf '[%s]' "$ZARN")");
    EXPECT_TRUE(holds(bash_output(calls), bracketed((newer / "zarn").string())))
        << bash_output(calls);

    // A listener started from the older version runs on in the newer one.
    auto moved = listener_from(first_exe, "bob", started);
    ASSERT_TRUE(moved.has_value()) << "no listener for bob";
    EXPECT_NE(*moved, started);
    EXPECT_EQ(running_exe(*moved), newer / "zarn");
}

// A live agent started with the installed executable keeps the wrapper `live start` names, and
// that wrapper hands over to a newer version once the client has updated to it.
TEST_F(InstalledPlugin, ALiveAgentKeepsItsWrapperUntilANewerVersionIsInstalled) {
    const fs::path installed = install(std::string(build_version()));
    const fs::path exe = installed / "zarn";
    ASSERT_TRUE(fs::exists(exe));

    // Self's listener, then `live start`, both from the installed executable.
    auto self =
        platform::start_detached({exe,
                                  {"poll", "t", "listen", "--live", "--session-id", fresh_uuid()},
                                  std::nullopt,
                                  project()});
    ASSERT_TRUE(static_cast<bool>(self)) << self.error().message;
    reaper().track(*self);
    ASSERT_TRUE(wait_for_listener("t", std::chrono::seconds(30)).has_value())
        << "Self's listener did not register";
    const Ran started =
        run_program(exe, {"live", "start", "t", "--period", "600"}, std::nullopt, project());
    ASSERT_EQ(started.code, 0) << started.err;
    const auto first = read_wrapper_pid("t");
    ASSERT_EQ(first.state, PidFileState::Pid);
    reaper().track(first.pid);
    EXPECT_EQ(started.out, "STARTED: t pid=" + std::to_string(first.pid) + " period=600s\n");

    // Once Psyche listens, the wrapper that was named still runs, from the installed folder.
    auto inner =
        wait_for_listener("t-psyche", std::chrono::seconds(60), std::nullopt, RecordCheck::Ignored);
    ASSERT_TRUE(inner.has_value()) << "Psyche's listener never came";
    reaper().track(inner->pid);
    EXPECT_EQ(read_wrapper_pid("t").pid, first.pid);
    EXPECT_EQ(running_exe(first.pid), exe) << "the wrapper named by live start is gone";

    const fs::path newer = config_dir() / "plugins" / "cache" / "quorl" / "mivo" / "999.0.0";
    package("999.0.0");
    plugin_command({"update", "mivo@quorl"});
    ASSERT_EQ(install_path(), newer);
    // A commune gives the wrapper a turn, after which it looks for a newer version.
    const Ran commune = run_program(exe, {"live", "commune", "t"}, "switching versions", project());
    EXPECT_EQ(commune.code, 0) << commune.err;
    std::uint32_t successor = 0;
    EXPECT_TRUE(eventually(
        [&] {
            const auto now = read_wrapper_pid("t");
            if (now.state != PidFileState::Pid || now.pid == first.pid) return false;
            successor = now.pid;
            return true;
        },
        std::chrono::seconds(90)))
        << "the wrapper did not hand over";
    if (successor != 0) {
        reaper().track(successor);
        EXPECT_EQ(running_exe(successor), newer / "zarn");
    }
    (void)run_program(newer / "zarn", {"live", "stop", "t"}, std::nullopt, project());
}

}  // namespace install_real_test
}  // namespace zarn::testing
