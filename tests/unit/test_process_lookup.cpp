#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "common/process/process_lookup.h"
#include "common/process/spawn.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/test_env.h"
#include "support/wine_start.h"

namespace zarn {
namespace process_lookup_test {

using Table = std::map<std::uint32_t, platform::ProcessInfo>;

// A parent chain: each entry is (pid, parent, name); the walk starts at 100.
Table chain(std::initializer_list<std::tuple<std::uint32_t, std::uint32_t, const char*>> rows) {
    Table t;
    for (const auto& [pid, parent, name] : rows) t[pid] = platform::ProcessInfo{parent, {name}};
    return t;
}

TEST(ClaudeAncestor, WalkTable) {
    const struct {
        const char* what;
        Table table;
        std::uint32_t init_pid;
        std::optional<std::uint32_t> expected;
    } cases[] = {
        {"claude above a shell wins over the shell",
         chain({{100, 50, "zarn.exe"},
                {50, 40, "bash.exe"},
                {40, 30, "claude.exe"},
                {30, 1, "explorer.exe"}}),
         0, 40},
        {"upper case and longer names match",
         chain({{100, 50, "zarn.exe"}, {50, 40, "CLAUDE.EXE"}, {40, 30, "claude-code.exe"}}), 0,
         50},
        {"a name that only contains claude does not match",
         chain({{100, 50, "zarn.exe"}, {50, 40, "myclaude.exe"}, {40, 0, "x"}}), 0, 50},
        {"the caller's own name is never looked at",
         chain({{100, 50, "claude.exe"}, {50, 40, "bash.exe"}, {40, 0, "init"}}), 0, 50},
        {"a direct parent that has already ended is still the fallback",
         chain({{100, 50, "zarn.exe"}}), 0, 50},
        {"a caller missing from the snapshot gives nothing", chain({{7, 1, "claude"}}), 0,
         std::nullopt},
        {"a parent id of 0 gives nothing", chain({{100, 0, "zarn"}}), 0, std::nullopt},
        {"a loop in the chain ends the walk with the fallback",
         chain({{100, 50, "zarn"}, {50, 60, "sh"}, {60, 50, "sh"}}), 0, 50},
        {"init is never the fallback where orphans land under it",
         chain({{100, 1, "zarn"}, {1, 0, "init"}}), 1, std::nullopt},
        {"claude as init still matches", chain({{100, 1, "zarn"}, {1, 0, "claude"}}), 1, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_claude_ancestor(c.table, 100, c.init_pid), c.expected) << c.what;
}

TEST(ClaudeAncestor, OnlyTheFirstTenAncestorsAreExamined) {
    // 100 -> 101 -> ... ; the ancestor at distance d has pid 100 + d.
    for (const std::uint32_t distance : {10u, 11u}) {
        Table t;
        for (std::uint32_t d = 0; d < distance; ++d)
            t[100 + d] = platform::ProcessInfo{101 + d, {"sh"}};
        t[100 + distance] = platform::ProcessInfo{0, {"claude"}};
        const std::uint32_t expected = distance == 10 ? 110 : 101;
        EXPECT_EQ(find_claude_ancestor(t, 100, 0), expected) << "claude at distance " << distance;
    }
}

// The ancestors alone must answer the walk exactly as the whole table does: every process on
// the chain, up to the depth asked for, with its parent and names.
TEST(ClaudeAncestor, TheAncestryAloneAnswersAsTheWholeTable) {
    const auto self = static_cast<std::uint32_t>(platform::current_pid());
    const auto full = platform::process_snapshot();
    ASSERT_TRUE(full.has_value());
    for (const int depth : {0, 1, 2, 10}) {
        const auto part = platform::ancestry_snapshot(self, depth);
        ASSERT_TRUE(part.has_value()) << depth;
        std::uint32_t current = self;
        for (int step = 0; step <= depth && current != 0; ++step) {
            const auto whole = full->find(current);
            if (whole == full->end()) break;
            const auto got = part->find(current);
            ASSERT_NE(got, part->end()) << "pid " << current << " missing at depth " << depth;
            EXPECT_EQ(got->second.parent, whole->second.parent) << current;
            EXPECT_EQ(got->second.names, whole->second.names) << current;
            current = whole->second.parent;
        }
    }
    const std::uint32_t init = platform::is_windows() ? 0 : 1;
    EXPECT_EQ(find_claude_ancestor(*platform::ancestry_snapshot(self, 10), self, init),
              find_claude_ancestor(*full, self, init));
    EXPECT_EQ(get_parent_pid(), find_claude_ancestor(*full, self, init));
}

TEST(ClaudeAncestor, AnyOfAProcesssNamesMayMatch) {
    // On Linux a process is known by argv[0], comm and its executable, which often differ.
    Table t;
    t[100] = platform::ProcessInfo{50, {"zarn"}};
    t[50] = platform::ProcessInfo{40, {"node", "node", "2.1.3"}};
    t[40] = platform::ProcessInfo{1, {"bash"}};
    EXPECT_EQ(find_claude_ancestor(t, 100, 1), 50u);
    t[50].names = {"node", "claude", "2.1.3"};
    EXPECT_EQ(find_claude_ancestor(t, 100, 1), 50u);
    t[40].names = {"Claude"};
    t[50].names = {"2.1.3"};
    EXPECT_EQ(find_claude_ancestor(t, 100, 1), 40u);
}

TEST(ProcessLiveness, Table) {
    // A child that has been waited for is gone.
    auto reaped = testing::started(testing::fake_exe("zarn_test_child"), [&] {
        return spawn_capture_no_inherit(testing::fake_exe("zarn_test_child"), {"pid"}, {});
    });
    ASSERT_TRUE(reaped.ok()) << reaped.error().message;
    const auto reaped_pid = static_cast<std::uint32_t>(std::stoul(reaped->out));

    EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(platform::current_pid())));
    // Wine tears a process down a moment after its last handle is closed.
    EXPECT_TRUE(testing::eventually([&] { return !is_process_alive(reaped_pid); },
                                    std::chrono::seconds(5)));
    EXPECT_FALSE(is_process_alive(0));
    EXPECT_FALSE(is_process_alive(4294967295u));

    // The start of a live process, asked in one look: the same reading as process_start_time
    // while it runs, none once it is gone.
    const auto self = static_cast<std::uint32_t>(platform::current_pid());
    ASSERT_TRUE(platform::live_process_start_time(self).has_value());
    EXPECT_EQ(platform::live_process_start_time(self), platform::process_start_time(self));
    EXPECT_TRUE(testing::eventually(
        [&] { return !platform::live_process_start_time(reaped_pid).has_value(); },
        std::chrono::seconds(5)));
    EXPECT_FALSE(platform::live_process_start_time(0).has_value());
    EXPECT_FALSE(platform::live_process_start_time(4294967295u).has_value());
#ifndef _WIN32
    // A child that has ended but is not yet waited for still reads a start; it is no live
    // process all the same.
    const pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0) ::_exit(0);
    const auto z = static_cast<std::uint32_t>(zombie);
    EXPECT_TRUE(testing::eventually([&] { return !is_process_alive(z); }));
    EXPECT_TRUE(platform::process_start_time(z).has_value());
    EXPECT_FALSE(platform::live_process_start_time(z).has_value());
    ::waitpid(zombie, nullptr, 0);
#endif
}

}  // namespace process_lookup_test
}  // namespace zarn
