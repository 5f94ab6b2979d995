// The client runner against real processes: a call ends when the client does, even when
// something it started keeps the output pipes open, and a batch-script client on Windows runs
// through the system's cmd.exe only with arguments cmd cannot misread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/live/claude_client.h"
#include "common/process/spawn.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/fake_claude.h"
#include "support/process_reaper.h"
#include "support/test_env.h"
#include "support/wine_start.h"

namespace zarn {
namespace client_runner_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const std::string U = "0f8fad5b-d9cb-469f-a165-70867728950e";

class ClientRunner : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        reaper_.emplace(home());
    }
    void TearDown() override { reaper_.reset(); }

    ClientCall call(const std::string& program, std::vector<std::string> args,
                    const std::string& input) const {
        return ClientCall{program, std::move(args), input, tmp(), client_env(platform::env_all())};
    }

    // The pid the fake's grandchild wrote (without a line end) before it went to sleep.
    std::optional<std::uint32_t> grandchild_pid(const fs::path& dir) {
        std::optional<std::uint32_t> pid;
        testing::eventually(
            [&] {
                std::error_code ec;
                for (const auto& e : fs::directory_iterator(dir, ec)) {
                    const auto name = e.path().filename().string();
                    if (name.rfind("grandchild-", 0) != 0 || e.path().extension() != ".pid")
                        continue;
                    const std::string text = testing::read_file(e.path());
                    if (text.empty()) return false;
                    pid = static_cast<std::uint32_t>(std::stoul(text));
                    return true;
                }
                return false;
            },
            30s);
        if (pid) reaper_->track(*pid);
        return pid;
    }

    std::optional<testing::ProcessReaper> reaper_;
};

TEST_F(ClientRunner, AGrandchildHoldingTheOutputsDoesNotHoldTheCall) {
    testing::FakeClaude fake(tmp() / "fake");
    // The grandchild sleeps far longer than the limit: had the call waited for the pipes to
    // close, it would have ended as a time-out with nothing read.
    fake.script({{"grandchild_sleep_ms", 600000}, {"exit", 3}, {"result", "answered"}});
    const ClientRun run = run_client(call("claude", init_client_args(U), "hello"), 60s);

    ASSERT_TRUE(run.started) << run.failure;
    EXPECT_FALSE(run.timed_out) << run.failure;
    EXPECT_EQ(run.exit_code, 3);
    const auto answer = json::parse(run.out);
    EXPECT_EQ(answer["result"], "answered");
    EXPECT_EQ(answer["session_id"], U);

    // The grandchild still ran when the call came back, so the pipes really were held open;
    // a normal exit leaves it alone (only a time-out ends what the client started).
    const auto grandchild = grandchild_pid(fake.dir());
    ASSERT_TRUE(grandchild.has_value());
    EXPECT_TRUE(platform::process_alive(*grandchild));
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.calls()[0]["stdin"], "hello");
}

TEST_F(ClientRunner, AClientRunningPastTheLimitStillTimesOut) {
    testing::FakeClaude fake(tmp() / "fake");
    fake.script({{"grandchild_sleep_ms", 600000}, {"delay_ms", 600000}});
    // Long enough for both processes to start where starts are slow (wine).
    const ClientRun run = run_client(call("claude", init_client_args(U), "hello"), 15s);
    EXPECT_TRUE(run.started) << run.failure;
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(read_client_answer(run).exit_code, -1);
    const auto grandchild = grandchild_pid(fake.dir());
    ASSERT_TRUE(grandchild.has_value());
    EXPECT_TRUE(testing::eventually([&] { return !platform::process_alive(*grandchild); }, 30s))
        << "grandchild " << *grandchild << " outlived the time limit";
}

TEST_F(ClientRunner, BatchScriptsRunOnlyWithCmdSafeArguments) {
    const fs::path script = tmp() / "bin" / "claude.cmd";
    // The script's own syntax is cmd's; it echoes its arguments back.
    testing::write_file(script, "@echo off\r\necho args:%*\r\n");
    // Unsafe arguments are refused before anything starts, on every system.
    for (const std::string bad : {"a\"b", "100%", "a&b", "a|b", "x>y", "a\nb"}) {
        auto r = testing::started(script, [&] {
            return spawn_piped_capture_cmd(script, {"-p", bad}, {}, std::string(), std::nullopt,
                                           30s);
        });
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.kind(), ErrorKind::Invalid) << bad;
    }
#ifndef _WIN32
    // Only Windows runs batch scripts; elsewhere even a safe call is refused.
    auto r = testing::started(script, [&] {
        return spawn_piped_capture_cmd(script, {"-p"}, {}, std::string(), std::nullopt, 30s);
    });
    EXPECT_FALSE(r.ok());
#else
    // Nothing but the script's folder on PATH: no claude.exe may be found first, and cmd.exe
    // must come from the system folder.
    platform::env_set("PATH", platform::path_to_utf8(script.parent_path()));
    ASSERT_EQ(find_cmd_script("claude"), script);
    const ClientRun ok = run_client(call("claude", resume_client_args(U), "hello"), 60s);
    ASSERT_TRUE(ok.started) << ok.failure;
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(ok.out,
              "args:-p --resume " + U + " --output-format json --permission-mode acceptEdits\r\n");

    const ClientRun refused = run_client(call("claude", {"-p", "--resume", "a&b"}, "hello"), 60s);
    EXPECT_FALSE(refused.started);
    EXPECT_NE(refused.failure.find("cmd.exe"), std::string::npos) << refused.failure;
    // Only the client's own names may run as a batch script.
    testing::write_file(tmp() / "bin" / "other.cmd", "@echo off\r\necho ran\r\n");
    EXPECT_FALSE(run_client(call("other", {"-p"}, ""), 60s).started);
#endif
}

}  // namespace client_runner_e2e_test
}  // namespace zarn
