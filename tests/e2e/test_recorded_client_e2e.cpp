// A recorded Claude Code process counts only while it is still that process, as the hooks,
// `whoami` and `setup` see it under the fake host: a new client on an ended session's pid gets
// nothing of that session; a holder that ran `setup` in one time zone keeps its name against a
// session in another; a session resumed in a new client keeps its name.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/messaging/spool.h"
#include "common/session/recorded_start.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/fake_claude.h"
#include "support/test_env.h"
#include "support/wine_start.h"

namespace zarn {
namespace recorded_client_e2e_test {

namespace fs = std::filesystem;
using testing::eventually;
using testing::hook_command;
using testing::read_file;
using testing::write_file;

constexpr const char* OLD_SESSION = "11111111-2222-4333-8444-555555555555";
constexpr const char* NEW_SESSION = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

std::string input_for(const std::string& session, const std::string& source = "startup") {
    return "{\"session_id\":\"" + session + "\",\"source\":\"" + source +
           "\",\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"ls\"}}";
}

// A fake host that runs its steps and then stays, as a session's running client does, until
// finish() or, whatever path the test leaves by, until it goes out of scope.
class StayingHost {
  public:
    // `args` are the host's options and steps; the pid file and the wait are added here.
    StayingHost(const fs::path& scratch, const std::string& name, std::vector<std::string> args,
                std::optional<std::string> input)
        : done_(scratch / (name + ".done")) {
        const fs::path pid_file = scratch / (name + ".pid");
        args.insert(args.begin(), {"--pid-file", platform::path_to_utf8(pid_file)});
        args.insert(args.end(), {"--then", platform::path_to_utf8(testing::fake_exe("claude")),
                                 "--wait-for", platform::path_to_utf8(done_)});
        platform::SpawnSpec spec;
        spec.exe = testing::fake_exe("claude");
        spec.args = std::move(args);
        run_ = std::async(std::launch::async,
                          [spec, input] { return testing::run_child(spec, input); });
        pid_ = testing::host_pid(pid_file);
    }
    StayingHost(const StayingHost&) = delete;
    StayingHost& operator=(const StayingHost&) = delete;
    ~StayingHost() {
        if (run_.valid()) (void)finish();
    }

    // The host's pid, once it wrote it; nothing when it never did.
    std::optional<std::uint32_t> pid() const { return pid_; }

    // Lets the host end and gives what it printed.
    Result<platform::ChildOutput> finish() {
        write_file(done_, "");
        return run_.get();
    }

  private:
    fs::path done_;
    std::future<Result<platform::ChildOutput>> run_;
    std::optional<std::uint32_t> pid_;
};

class RecordedClientE2e : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        project_ = tmp() / "project";
        fs::create_directories(project_);
        root_ = testing::make_plugin_root(tmp());
    }

    // The host's own options: its folder, the plugin, and `env` for every step.
    std::vector<std::string> host_options(const std::vector<std::string>& env) const {
        std::vector<std::string> args = {"--cwd", platform::path_to_utf8(project_), "--env",
                                         "CLAUDE_PLUGIN_ROOT=" + platform::path_to_utf8(root_)};
        for (const auto& pair : env) args.insert(args.end(), {"--env", pair});
        return args;
    }

    // Runs the fake host with `steps` to its end, `input` on its standard input. `before` runs
    // once the host's pid is known and before any step starts, for fixtures that record the
    // host as a session's Claude Code process.
    testing::Ran run_host(const std::vector<std::string>& steps,
                          const std::optional<std::string>& input,
                          const std::function<void(std::uint32_t host)>& before = nullptr,
                          const std::vector<std::string>& env = {}) {
        std::vector<std::string> args = host_options(env);
        args.insert(args.end(), steps.begin(), steps.end());
        return testing::run_fake_host(tmp(), args, input, before);
    }

    std::string zarn_in_root() const {
        return platform::path_to_utf8(root_ / testing::zarn_exe().filename());
    }

    // Perch `id` of an ended session as its client left it, naming `host` as its Claude Code
    // process but with the start of another process beside it: the client on that pid now is
    // a younger one. A message waits in its spool.
    void ended_sessions_perch(const std::string& id, std::uint32_t host) {
        fs::create_directories(perch_dir(id));
        InfoJson info = InfoJson::create(id, "listen", 0, OLD_SESSION, PerchState::Listener, host,
                                         std::string("/work/old"));
        info.pid = PidValue::text("BUSY");
        ASSERT_TRUE(write_info_json(info_file(id), info).ok());
        const auto started = platform::process_start_time(host);
        ASSERT_TRUE(started);
        write_start_record(client_start_file(perch_dir(id)), host, *started + 1);
        write_file(ready_file(id), "");
    }

    std::int64_t waiting(const std::string& id) {
        auto n = pending_count(id, zarnery_dir());
        return n ? *n : -1;
    }

    fs::path project_;
    fs::path root_;
};

// Every road a client takes to "its" perch: the session start, the hook before a tool use, the
// idle hook and `whoami`. None of them may take an ended session's record for the new client's.
TEST_F(RecordedClientE2e, ANewClientOnAnEndedSessionsPidGetsNothingOfIt) {
    const auto plant = [&](std::uint32_t host) {
        fs::remove_all(perch_dir("alpha"));
        ended_sessions_perch("alpha", host);
        ASSERT_TRUE(spool_message("alpha", "bob", "for the ended session", zarnery_dir()).ok());
    };
    const auto unchanged = [&](std::uint32_t host_seen) {
        auto info = read_info_json(info_file("alpha"));
        ASSERT_TRUE(info.ok());
        EXPECT_EQ(info->session_id, OLD_SESSION);
        EXPECT_EQ(info->parent_pid, host_seen);
        EXPECT_EQ(waiting("alpha"), 1);
    };
    std::uint32_t host = 0;
    const auto plant_and_note = [&](std::uint32_t pid) {
        host = pid;
        plant(pid);
    };

    const auto start =
        run_host({"--hook", hook_command("SessionStart")}, input_for(NEW_SESSION), plant_and_note);
    EXPECT_EQ(start.code, 0) << start.err;
    EXPECT_EQ(start.out.find("zarn-active-perch"), std::string::npos) << start.out;
    EXPECT_EQ(start.out.find("alpha"), std::string::npos) << start.out;
    unchanged(host);

    for (const char* event : {"PreToolUse", "UserPromptSubmit", "Stop"}) {
        SCOPED_TRACE(event);
        const auto r =
            run_host({"--hook", hook_command(event)}, input_for(NEW_SESSION), plant_and_note);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "");
        unchanged(host);
    }

    const auto who = run_host({zarn_in_root(), "whoami"}, std::nullopt, plant_and_note);
    EXPECT_EQ(who.out.find("alpha"), std::string::npos) << who.out;
    unchanged(host);
}

// The holder ran `setup` in UTC and still runs; sessions east and west of it must not take its
// name, whatever their zone makes of the record's start time.
TEST_F(RecordedClientE2e, AHolderInAnotherTimeZoneKeepsItsName) {
    if (platform::is_windows()) GTEST_SKIP() << "TZ is ignored under Windows";
    std::vector<std::string> args =
        host_options({"TZ=UTC", std::string("ZARN_SESSION_ID=") + OLD_SESSION});
    args.insert(args.end(), {zarn_in_root(), "setup", "alpha"});
    StayingHost holder(tmp(), "holder", args, std::nullopt);
    const auto host = holder.pid();
    ASSERT_TRUE(host);
    ASSERT_TRUE(eventually([&] {
        auto info = read_info_json(info_file("alpha"));
        return info && info->parent_pid == host;
    }));
    EXPECT_NE(read_info_json(info_file("alpha"))->started.find(" UTC"), std::string::npos);

    platform::env_set("ZARN_SESSION_ID", NEW_SESSION);
    for (const char* zone : {"Asia/Tokyo", "America/Los_Angeles"}) {
        SCOPED_TRACE(zone);
        platform::env_set("TZ", zone);
        const auto r = testing::run_zarn({"setup", "alpha"});
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find("alpha belongs to another running session"), std::string::npos)
            << r.err;
        auto info = read_info_json(info_file("alpha"));
        ASSERT_TRUE(info.ok());
        EXPECT_EQ(info->session_id, OLD_SESSION);
        EXPECT_EQ(info->parent_pid, host);
    }
    const auto ran = holder.finish();
    ASSERT_TRUE(ran.ok());
    EXPECT_EQ(ran->exit_code, 0) << ran->err;
}

// The session ran `setup` in its first client, which has ended; resumed in a new client (the
// same session id), its start moves the record to that client, and another session's `setup`
// finds the name held.
TEST_F(RecordedClientE2e, AResumedSessionKeepsItsName) {
    const auto first = run_host({zarn_in_root(), "setup", "alpha"}, std::nullopt, nullptr,
                                {std::string("ZARN_SESSION_ID=") + OLD_SESSION});
    ASSERT_EQ(first.code, 0) << first.err;
    const auto ended = read_info_json(info_file("alpha"));
    ASSERT_TRUE(ended.ok() && ended->parent_pid);
    ASSERT_TRUE(eventually([&] { return !platform::process_alive(*ended->parent_pid); }));

    std::vector<std::string> args = host_options({});
    args.insert(args.end(), {"--hook", hook_command("SessionStart")});
    StayingHost resumed(tmp(), "resumed", args, input_for(OLD_SESSION, "resume"));
    const auto host = resumed.pid();
    ASSERT_TRUE(host);
    EXPECT_TRUE(eventually([&] {
        auto info = read_info_json(info_file("alpha"));
        return info && info->parent_pid == host;
    }));

    platform::env_set("ZARN_SESSION_ID", NEW_SESSION);
    const auto other = testing::run_zarn({"setup", "alpha"});
    EXPECT_EQ(other.code, 1) << other.err;
    EXPECT_NE(other.err.find("alpha belongs to another running session"), std::string::npos)
        << other.err;
    auto info = read_info_json(info_file("alpha"));
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->session_id, OLD_SESSION);

    const auto ran = resumed.finish();
    ASSERT_TRUE(ran.ok());
    EXPECT_EQ(ran->exit_code, 0) << ran->err;
    // The resumed session was told of its perch.
    EXPECT_NE(ran->out.find("<zarn-active-perch id=\"alpha\""), std::string::npos) << ran->out;
}

}  // namespace recorded_client_e2e_test
}  // namespace zarn
