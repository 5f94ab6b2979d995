// Parent-process lookup and the guarded ending of processes, on real process trees built from
// copies of the test child under chosen names.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/process/process_lookup.h"
#include "common/process/spawn.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/test_env.h"
#include "support/wine_start.h"

namespace zarn {
namespace process_e2e_test {

namespace fs = std::filesystem;

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
        out.push_back(s.substr(start, nl - start));
    }
    return out;
}

// The descendants of `root` in a fresh snapshot, without the console hosts that Windows starts
// for console programs. Windows keeps a parent id after the parent has ended and reuses ids, so
// a process counts as a child only when it started no earlier than its parent.
std::vector<std::uint32_t> descendants(std::uint32_t root) {
    std::vector<std::uint32_t> found;
    auto table = platform::process_snapshot();
    if (!table) return found;
    std::vector<std::uint32_t> frontier{root};
    while (!frontier.empty()) {
        const auto p = frontier.back();
        frontier.pop_back();
        const auto p_started = platform::process_start_time(p);
        for (const auto& [pid, info] : *table) {
            if (info.parent != p || pid == root || !is_process_alive(pid)) continue;
            const auto started = platform::process_start_time(pid);
            if (!p_started || !started || *started < *p_started) continue;
            frontier.push_back(pid);
            if (info.names.empty() || info.names[0] != "conhost.exe") found.push_back(pid);
        }
    }
    return found;
}

class ProcessTreeTest : public testing::HomeTest {
  protected:
    // The test child under another name. For the parent lookup a link is enough on POSIX (and
    // shows that argv[0] and comm count, not only the executable's own name); the guarded ending
    // looks at the executable file itself, so it needs a copy.
    enum class As { LinkWherePossible, Copy };
    std::string named(const std::string& name, As as = As::LinkWherePossible) {
        const fs::path p = tmp() / (name + (platform::is_windows() ? ".exe" : ""));
        if (!fs::exists(p)) {
            if (platform::is_windows() || as == As::Copy) {
                fs::copy_file(testing::fake_exe("zarn_test_child"), p);
            } else {
                fs::create_symlink(testing::fake_exe("zarn_test_child"), p);
            }
        }
        return platform::path_to_utf8(p);
    }

    // The file the last process of a chain makes once it runs.
    std::string ready() const { return platform::path_to_utf8(tmp() / "chain-ready"); }

    // The `count` processes below `root` once the last of its chain runs, or fewer if that never
    // comes. Wine lists a process in its table while it is still starting, and ending it then
    // can leave its program running after all: only a process that has made its file has
    // surely started.
    std::vector<std::uint32_t> running_chain(std::uint32_t root, std::size_t count) const {
        std::vector<std::uint32_t> below;
        testing::eventually([&] {
            return fs::exists(tmp() / "chain-ready") && (below = descendants(root)).size() == count;
        });
        return below;
    }
};

TEST_F(ProcessTreeTest, ParentLookupFindsTheNearestClaudeWithinTenGenerations) {
    const std::string child = platform::path_to_utf8(testing::fake_exe("zarn_test_child"));
    // A name with ") S 1 (" in it would fool a reader that takes the first ')' of the stat line.
    const std::string tricky = named("a) S 1 (b");
    const struct {
        std::string top;
        int between;  // processes between the top and the asking child
        bool found;
    } cases[] = {
        {named("claude"), 1, true},
        {named("CLAUDE"), 9, true},     // the tenth ancestor is still examined
        {named("claude"), 10, false},   // the eleventh is not
        {named("myclaude"), 9, false},  // "claude" inside a name is no match
    };
    for (const auto& c : cases) {
        // top: print own pid, then run the chain; the asking child prints its parent and the
        // lookup.
        std::vector<std::string> args = {"pid"};
        for (int i = 0; i < c.between; ++i) {
            args.insert(args.end(), {"via", i == c.between - 1 ? tricky : child});
        }
        args.insert(args.end(), {"via", child, "ppid", "lookup"});
        auto r = testing::started(platform::u8path(c.top), [&] {
            return spawn_capture_no_inherit(platform::u8path(c.top), args, {});
        });
        ASSERT_TRUE(r.ok()) << r.error().message;
        ASSERT_EQ(r->exit_code, 0) << r->err;
        const auto out = lines(r->out);
        ASSERT_EQ(out.size(), 3u) << r->out;
        const std::string& top_pid = out[0];
        const std::string& direct_parent = out[1];
        EXPECT_EQ(out[2], c.found ? top_pid : direct_parent)
            << c.top << " with " << c.between << " between";
    }
}

TEST_F(ProcessTreeTest, EndingRefusesWhatIsNotThisToolOrIsTooClose) {
    EXPECT_FALSE(platform::end_process_guarded(0, platform::EndScope::Tree));
    EXPECT_FALSE(platform::end_process_guarded(4294967295u, platform::EndScope::Tree));
    EXPECT_FALSE(platform::end_process_guarded(static_cast<std::uint32_t>(platform::current_pid()),
                                               platform::EndScope::Process));

    // A live process that is not zarn is left alone: it lives to the end of its sleep and
    // reports its own id after it.
    const fs::path report = tmp() / "survivor";
    auto other = testing::started(testing::fake_exe("zarn_test_child"), [&] {
        return spawn_detached_no_inherit(
            testing::fake_exe("zarn_test_child"),
            {"sleep", "3000", "to", platform::path_to_utf8(report), "pid"}, {});
    });
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(is_process_alive(*other));
    EXPECT_FALSE(platform::end_process_guarded(*other, platform::EndScope::Tree));
    EXPECT_TRUE(testing::eventually([&] {
        return testing::read_file(report) == std::to_string(*other) + "\n";
    })) << "ended although it is not this tool";

    // A zarn process does not end itself, nor the zarn process that started it.
    const std::string zarn = named("zarn", As::Copy);
    auto self = testing::started(platform::u8path(zarn), [&] {
        return spawn_capture_no_inherit(platform::u8path(zarn), {"end", "self", "pid"}, {});
    });
    ASSERT_TRUE(self.ok());
    EXPECT_EQ(lines(self->out).at(0), "0");
    auto parent = testing::started(platform::u8path(zarn), [&] {
        return spawn_capture_no_inherit(platform::u8path(zarn), {"capture", zarn, "end", "parent"},
                                        {});
    });
    ASSERT_TRUE(parent.ok());
    EXPECT_EQ(parent->out, "0\n");
    EXPECT_EQ(parent->exit_code, 0);
}

// Ends the process at the end of a test, also when an assertion left the test early.
struct EndedAtLast {
    std::uint32_t pid;
    ~EndedAtLast() {
        if (is_process_alive(pid)) platform::end_process_guarded(pid, platform::EndScope::Process);
    }
};

// Given the start time of the process meant, an ordered end leaves alone a process of this tool
// that holds the pid but started at another moment, and ends the one that started then.
TEST_F(ProcessTreeTest, AnOrderedEndGivenAStartTimeEndsOnlyTheProcessThatStartedThen) {
    const std::string zarn = named("zarn", As::Copy);
    // It says its pid once it runs its own code (the second "to" writes the first file out).
    const fs::path running = tmp() / "running";
    auto pid = testing::started(platform::u8path(zarn), [&] {
        return spawn_detached_no_inherit(platform::u8path(zarn),
                                         {"to", platform::path_to_utf8(running), "pid", "to",
                                          platform::path_to_utf8(tmp() / "rest"), "sleep", "60000"},
                                         {});
    });
    ASSERT_TRUE(pid.ok()) << pid.error().message;
    const EndedAtLast ended_at_last{*pid};
    // Ended while still starting up, a Windows console program can leave wine's console host
    // behind, holding the test's output open long after the test.
    ASSERT_TRUE(testing::eventually(
        [&] { return testing::read_file(running) == std::to_string(*pid) + "\n"; }));
    const auto started = platform::process_start_time(*pid);
    ASSERT_TRUE(started.has_value());

    for (const std::uint64_t other : {*started - 1, *started + 1}) {
        EXPECT_EQ(platform::end_process_ordered(*pid, std::chrono::seconds(5), other),
                  platform::EndOutcome::Refused);
    }
    EXPECT_TRUE(is_process_alive(*pid));
    EXPECT_EQ(platform::process_start_time(*pid), started);

    EXPECT_NE(platform::end_process_ordered(*pid, std::chrono::seconds(5), started),
              platform::EndOutcome::Refused);
    EXPECT_TRUE(testing::eventually([&] { return !is_process_alive(*pid); }));
    // Gone, it is refused like any other start time.
    EXPECT_EQ(platform::end_process_ordered(*pid, std::chrono::seconds(5), started),
              platform::EndOutcome::Refused);
}

// A process's start on the wall clock lies between the moments read just before and just after
// it was started (whole seconds, so one second either way). A record's `started` is compared with
// it to tell a session's process from a later one on its pid.
TEST_F(ProcessTreeTest, AProcessStartOnTheWallClockIsWhenItWasStarted) {
    const std::string zarn = named("zarn", As::Copy);
    const std::int64_t before = platform::now_unix();
    auto pid = testing::started(platform::u8path(zarn), [&] {
        return spawn_detached_no_inherit(platform::u8path(zarn), {"sleep", "60000"}, {});
    });
    ASSERT_TRUE(pid.ok()) << pid.error().message;
    const std::int64_t after = platform::now_unix();
    const EndedAtLast ended_at_last{*pid};
    const auto started = platform::process_started_unix(*pid);
    ASSERT_TRUE(started.has_value());
    EXPECT_GE(*started, before - 1);
    EXPECT_LE(*started, after + 1);
    // This test's own process began before the child.
    const auto own = platform::process_started_unix(platform::current_pid());
    ASSERT_TRUE(own.has_value());
    EXPECT_LE(*own, *started);

    EXPECT_EQ(platform::process_started_unix(0), std::nullopt);
}

TEST_F(ProcessTreeTest, EndingATreeEndsTheToolProcessAndEveryDescendantWhateverItsName) {
    const std::string zarn = named("zarn", As::Copy);
    const std::string other = platform::path_to_utf8(testing::fake_exe("zarn_test_child"));
    // zarn -> test child -> test child, each sleeping.
    auto root = testing::start_child(
        {platform::u8path(zarn), {"chain", "2", "60000", other, ready()}, {}, {}});
    ASSERT_TRUE(root.ok()) << root.error().message;
    const auto below = running_chain(*root, 2);
    ASSERT_EQ(below.size(), 2u);

    EXPECT_TRUE(platform::end_process_guarded(*root, platform::EndScope::Tree));
    EXPECT_TRUE(testing::eventually([&] { return !is_process_alive(*root); }));
    for (auto pid : below)
        EXPECT_TRUE(testing::eventually([&] { return !is_process_alive(pid); })) << pid;
}

// Given the start time of the root meant, a tree end leaves alone a process of this tool that
// holds the pid but started at another moment, with its child, and ends the one that started then.
TEST_F(ProcessTreeTest, ATreeEndGivenAStartTimeEndsOnlyTheRootThatStartedThen) {
    const std::string zarn = named("zarn", As::Copy);
    auto root = testing::start_child(
        {platform::u8path(zarn), {"chain", "1", "60000", zarn, ready()}, {}, {}});
    ASSERT_TRUE(root.ok()) << root.error().message;
    struct EndedAtLast {
        std::uint32_t pid;
        ~EndedAtLast() {
            if (is_process_alive(pid)) platform::end_process_guarded(pid, platform::EndScope::Tree);
        }
    } ended_at_last{*root};
    const auto below = running_chain(*root, 1);
    ASSERT_EQ(below.size(), 1u);
    const auto started = platform::process_start_time(*root);
    ASSERT_TRUE(started.has_value());

    for (const std::uint64_t other : {*started - 1, *started + 1}) {
        EXPECT_EQ(platform::end_tree_ordered(*root, std::chrono::seconds(5), other),
                  platform::EndOutcome::Refused);
    }
    EXPECT_TRUE(is_process_alive(*root));
    EXPECT_TRUE(is_process_alive(below[0]));

    EXPECT_NE(platform::end_tree_ordered(*root, std::chrono::seconds(5), started),
              platform::EndOutcome::Refused);
    EXPECT_TRUE(testing::eventually([&] { return !is_process_alive(*root); }));
    EXPECT_TRUE(testing::eventually([&] { return !is_process_alive(below[0]); }));
}

TEST_F(ProcessTreeTest, EndingOneProcessLeavesItsChildren) {
    const std::string zarn = named("zarn", As::Copy);
    auto root = testing::start_child(
        {platform::u8path(zarn), {"chain", "1", "60000", zarn, ready()}, {}, {}});
    ASSERT_TRUE(root.ok());
    const auto below = running_chain(*root, 1);
    ASSERT_EQ(below.size(), 1u);

    EXPECT_TRUE(platform::end_process_guarded(*root, platform::EndScope::Process));
    EXPECT_TRUE(testing::eventually([&] { return !is_process_alive(*root); }));
    EXPECT_TRUE(is_process_alive(below[0]));
    // The child is a zarn process too, so the test can end it.
    EXPECT_TRUE(platform::end_process_guarded(below[0], platform::EndScope::Process));
    EXPECT_TRUE(testing::eventually([&] { return !is_process_alive(below[0]); }));
}

}  // namespace process_e2e_test
}  // namespace zarn
