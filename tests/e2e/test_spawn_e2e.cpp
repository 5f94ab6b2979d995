// Children started for real: the test child reports what reached it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>

#include "common/process/process_lookup.h"
#include "common/process/spawn.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/process_reaper.h"
#include "support/test_env.h"
#include "support/wine_start.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

namespace zarn {
namespace spawn_e2e_test {

namespace fs = std::filesystem;
using testing::fake_exe;
using testing::read_file;

const std::size_t MIB = 1 << 20;

fs::path child_exe() {
    return fake_exe("zarn_test_child");
}

std::string exe_suffix() {
    return platform::is_windows() ? ".exe" : "";
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == sep) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < s.size()) out.push_back(s.substr(start));
    return out;
}

enum class Kind { Captured, Piped, Detached, Foreground };

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Captured:
            return "captured";
        case Kind::Piped:
            return "piped";
        case Kind::Detached:
            return "detached";
        case Kind::Foreground:
            return "foreground";
    }
    return "?";
}

// Runs the test child with `actions` in the given way and returns what it printed. Children
// whose standard output is not captured write it to a file ("to PATH" comes first).
class SpawnTest : public testing::HomeTest {
  protected:
    std::string run(Kind kind, std::vector<std::string> actions, const EnvPairs& envs = {}) {
        const fs::path out_file = tmp() / ("out-" + std::to_string(counter_++));
        if (kind == Kind::Detached || kind == Kind::Foreground) {
            actions.insert(actions.begin(), {"to", platform::path_to_utf8(out_file)});
        }
        switch (kind) {
            case Kind::Captured: {
                auto r = testing::started(child_exe(), [&] {
                    return spawn_capture_no_inherit(child_exe(), actions, envs);
                });
                EXPECT_TRUE(r.ok()) << r.error().message;
                return r ? r->out : "";
            }
            case Kind::Piped: {
                auto r = testing::started(
                    child_exe(), [&] { return spawn_piped_capture(child_exe(), actions, envs); });
                EXPECT_TRUE(r.ok()) << r.error().message;
                return r ? r->out : "";
            }
            case Kind::Detached: {
                auto r = testing::started(child_exe(), [&] {
                    return spawn_detached_no_inherit(child_exe(), actions, envs);
                });
                EXPECT_TRUE(r.ok()) << r.error().message;
                if (!r) return "";
                EXPECT_TRUE(testing::eventually([&] { return !is_process_alive(*r); }));
                return read_file(out_file);
            }
            case Kind::Foreground: {
                auto r = testing::started(child_exe(), [&] {
                    return spawn_and_wait_inherit_stdio(child_exe(), actions, envs);
                });
                EXPECT_TRUE(r.ok()) << r.error().message;
                EXPECT_EQ(r ? *r : -2, 0);
                return read_file(out_file);
            }
        }
        return "";
    }

  private:
    int counter_ = 0;
};

const Kind kAllKinds[] = {Kind::Captured, Kind::Piped, Kind::Detached, Kind::Foreground};

TEST_F(SpawnTest, ArgumentsReachTheChildIntact) {
    const std::vector<std::string> hard = {"plain",
                                           "",
                                           "two words",
                                           "tab\there",
                                           "quote\"inside",
                                           "\"",
                                           "trailing\\",
                                           "trailing\\\\",
                                           "back\\\"quote",
                                           "a\\\\\"b",
                                           "C:\\dir with space\\",
                                           "caf\xC3\xA9 \xF0\x9F\x98\x80",
                                           " lead",
                                           "--once"};
    std::vector<std::string> actions = {"args"};
    actions.insert(actions.end(), hard.begin(), hard.end());
    for (Kind kind : kAllKinds) {
        std::string printed = run(kind, actions);
        std::vector<std::string> got;
        for (std::size_t start = 0, nul; (nul = printed.find('\0', start)) != std::string::npos;
             start = nul + 1) {
            got.push_back(printed.substr(start, nul - start));
        }
        EXPECT_EQ(got, hard) << kind_name(kind);
    }
}

std::map<std::string, std::string> parse_env(const std::string& printed) {
    std::map<std::string, std::string> env;
    for (const auto& entry : split(printed, '\0')) {
        const auto eq = entry.find('=', 1);
        env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    return env;
}

TEST_F(SpawnTest, AnEmptyPairListInheritsAndAOnePairListIsTheWholeEnvironment) {
    platform::env_set("ZARN_TEST_MARK", "inherited");
    for (Kind kind : {Kind::Captured, Kind::Piped, Kind::Detached}) {
        const auto inherited = parse_env(run(kind, {"env"}));
        EXPECT_EQ(inherited.count("ZARN_TEST_MARK") ? inherited.at("ZARN_TEST_MARK") : "",
                  "inherited")
            << kind_name(kind);
        auto alone = parse_env(run(kind, {"env"}, {{"ZARN_ONLY", "1"}}));
        // Wine's loader adds what it needs itself (SystemRoot, SystemDrive, WINE...); none of
        // those come from the caller.
        std::erase_if(alone, [](const auto& entry) {
            return platform::is_windows() &&
                   (entry.first.rfind("WINE", 0) == 0 || entry.first == "SystemRoot" ||
                    entry.first == "SystemDrive");
        });
        const std::map<std::string, std::string> expected = {{"ZARN_ONLY", "1"}};
        EXPECT_EQ(alone, expected) << kind_name(kind);
    }
}

TEST_F(SpawnTest, ForegroundSetsPairsOnTopOfTheCallersEnvironment) {
    platform::env_set("ZARN_TEST_MARK", "kept");
    platform::env_set("zarn_test_over", "old");
    const auto env = parse_env(run(Kind::Foreground, {"env"}, {{"ZARN_TEST_OVER", "new"}}));
    EXPECT_EQ(env.count("ZARN_TEST_MARK") ? env.at("ZARN_TEST_MARK") : "", "kept");
    std::vector<std::string> spellings;
    for (const auto& [name, value] : env) {
        if (env_key_eq(name, "ZARN_TEST_OVER")) spellings.push_back(name + "=" + value);
    }
    EXPECT_EQ(spellings, std::vector<std::string>{"ZARN_TEST_OVER=new"});
    EXPECT_EQ(platform::env_get("zarn_test_over").value_or(""), "old")
        << "the caller's own environment changed";
}

TEST_F(SpawnTest, LargeOutputOnBothStreamsAndLargeInputDoNotDeadlock) {
    const std::vector<std::string> flood = {"out", std::to_string(MIB), "err", std::to_string(MIB)};
    auto captured = testing::started(
        child_exe(), [&] { return spawn_capture_no_inherit(child_exe(), flood, {}); });
    ASSERT_TRUE(captured.ok()) << captured.error().message;
    EXPECT_EQ(captured->out, std::string(MIB, 'o'));
    EXPECT_EQ(captured->err, std::string(MIB, 'e'));
    EXPECT_EQ(captured->exit_code, 0);

    // The child fills both output pipes before it reads its input: a caller that wrote all of
    // the input first would wait for ever.
    std::vector<std::string> then_read = flood;
    then_read.push_back("stdin");
    auto piped = testing::started(child_exe(), [&] {
        return spawn_piped_capture(child_exe(), then_read, {}, std::string(MIB, 'i'));
    });
    ASSERT_TRUE(piped.ok()) << piped.error().message;
    EXPECT_EQ(piped->out, std::string(MIB, 'o') + "stdin " + std::to_string(MIB) + "\n");
    EXPECT_EQ(piped->err, std::string(MIB, 'e'));
    EXPECT_EQ(piped->exit_code, 0);

    // A child that never reads its input must not take the caller down with a broken pipe.
    auto ignored = testing::started(child_exe(), [&] {
        return spawn_piped_capture(child_exe(), {"exit", "5"}, {}, std::string(MIB, 'i'));
    });
    ASSERT_TRUE(ignored.ok()) << ignored.error().message;
    EXPECT_EQ(ignored->exit_code, 5);

    // Without input the child reads an empty standard input rather than the caller's.
    auto no_input = testing::started(
        child_exe(), [&] { return spawn_piped_capture(child_exe(), {"stdin"}, {}); });
    ASSERT_TRUE(no_input.ok());
    EXPECT_EQ(no_input->out, "stdin 0\n");
}

TEST_F(SpawnTest, AnOutputPastItsLimitIsDrainedButKeptOnlyToTheLimit) {
    struct Case {
        std::size_t limit;
        bool over;
    };
    // The child writes 8 MiB and then exits 4: it only gets there when the caller keeps reading
    // past the limit instead of leaving it stuck on a full pipe.
    for (const Case c : {Case{MIB, true}, Case{8 * MIB, false}}) {
        auto r = testing::started(child_exe(), [&] {
            return spawn_piped_capture(
                child_exe(), {"out", std::to_string(8 * MIB), "err", "3", "exit", "4"}, {},
                std::nullopt, std::nullopt, std::chrono::minutes(2), c.limit);
        });
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->exit_code, 4) << c.limit;
        EXPECT_EQ(r->out.size(), c.over ? c.limit : 8 * MIB) << c.limit;
        EXPECT_EQ(r->out.find_first_not_of('o'), std::string::npos);
        EXPECT_EQ(r->out_over_limit, c.over) << c.limit;
        EXPECT_EQ(r->err, "eee");
        EXPECT_FALSE(r->err_over_limit);
    }
}

TEST_F(SpawnTest, ExitCodes) {
    const bool win = platform::is_windows();
    const struct {
        std::vector<std::string> actions;
        int expected;
    } cases[] = {
        {{"exit", "0"}, 0},
        {{"exit", "3"}, 3},
        // Killed by a signal on POSIX: never a success. The Windows C runtime exits with 3.
        {{"signal"}, win ? 3 : -1},
        // STILL_ACTIVE cannot be told from a running child on Windows; POSIX keeps 8 bits.
        {{"exit", "259"}, win ? -1 : 3},
    };
    for (const auto& c : cases) {
        auto captured = testing::started(
            child_exe(), [&] { return spawn_capture_no_inherit(child_exe(), c.actions, {}); });
        ASSERT_TRUE(captured.ok());
        EXPECT_EQ(captured->exit_code, c.expected) << "captured " << c.actions[0];
        auto piped = testing::started(
            child_exe(), [&] { return spawn_piped_capture(child_exe(), c.actions, {}); });
        ASSERT_TRUE(piped.ok());
        EXPECT_EQ(piped->exit_code, c.expected) << "piped " << c.actions[0];
        auto fg = testing::started(
            child_exe(), [&] { return spawn_and_wait_inherit_stdio(child_exe(), c.actions, {}); });
        ASSERT_TRUE(fg.ok());
        EXPECT_EQ(*fg, c.expected) << "foreground " << c.actions[0];
    }
}

TEST_F(SpawnTest, AMissingProgramIsAnErrorNotAnExitCode) {
    const fs::path missing = tmp() / ("no-such-program" + exe_suffix());
    auto captured = spawn_capture_no_inherit(missing, {}, {});
    ASSERT_FALSE(captured.ok());
    if (platform::is_windows()) {
        EXPECT_EQ(captured.error().message, "CreateProcessW failed: Windows error 2");
    }
    EXPECT_FALSE(spawn_piped_capture(missing, {}, {}).ok());
    EXPECT_FALSE(spawn_detached_no_inherit(missing, {}, {}).ok());
    EXPECT_FALSE(spawn_and_wait_inherit_stdio(missing, {}, {}).ok());
}

TEST_F(SpawnTest, NothingTheCallerHasOpenLeaksIntoAChild) {
    // The C library opens files inheritable (POSIX: no close-on-exec; Windows: an inheritable
    // handle), so this marker is exactly what a careless spawn would hand on.
    const fs::path marker = tmp() / "leak-marker";
    testing::write_file(marker, "x");
    std::FILE* held = std::fopen(platform::path_to_utf8(marker).c_str(), "rb");
    ASSERT_NE(held, nullptr);

    // The probe does see an open file when the child opens it itself.
    const std::string own = run(Kind::Captured, {"open", platform::path_to_utf8(marker), "fds"});
    EXPECT_NE(own.find("leak-marker"), std::string::npos) << own;

    for (Kind kind : kAllKinds) {
        const std::string listing = run(kind, {"fds"});
        EXPECT_EQ(listing.find("leak-marker"), std::string::npos) << kind_name(kind) << ":\n"
                                                                  << listing;
        if (!platform::is_windows()) {
            std::set<std::string> fds;
            for (const auto& line : split(listing, '\n'))
                fds.insert(line.substr(0, line.find(' ')));
            EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << kind_name(kind) << ":\n"
                                                                   << listing;
        }
    }
    // The captured child holds no pipe but its own two output ends.
    const std::string captured = run(Kind::Captured, {"fds"});
    int pipes = 0;
    for (const auto& line : split(captured, '\n')) pipes += line.find("pipe") != std::string::npos;
    EXPECT_EQ(pipes, 2) << captured;
    std::fclose(held);
}

TEST_F(SpawnTest, DetachedChildOutlivesItsParentInItsOwnSessionAndIsReaped) {
    // The middle child starts the detached one and exits at once.
    const fs::path report = tmp() / "report";
    auto middle = testing::started(child_exe(), [&] {
        return spawn_capture_no_inherit(
            child_exe(),
            {"detach", platform::path_to_utf8(child_exe()), "sleep", "700", "to",
             platform::path_to_utf8(report), "pid", "ppid"},
            {});
    });
    ASSERT_TRUE(middle.ok());
    ASSERT_EQ(middle->exit_code, 0);
    const auto detached = static_cast<std::uint32_t>(std::stoul(middle->out));
    EXPECT_TRUE(is_process_alive(detached)) << "ended with its parent";
    if (!platform::is_windows()) {
        // Fields after the command name: state, parent, group, session.
        const std::string stat = read_file("/proc/" + std::to_string(detached) + "/stat");
        const auto fields = split(stat.substr(stat.rfind(')') + 2), ' ');
        ASSERT_GE(fields.size(), 4u) << stat;
        EXPECT_EQ(fields[3], std::to_string(detached)) << "not the leader of its own session";
    }
    ASSERT_TRUE(testing::eventually([&] { return split(read_file(report), '\n').size() == 2; }));
    EXPECT_EQ(split(read_file(report), '\n')[0], std::to_string(detached));

    // Started by this long-lived process, a detached child must not stay behind as a zombie.
    auto direct = testing::started(child_exe(), [&] {
        return spawn_detached_no_inherit(child_exe(), {"exit", "0"}, {});
    });
    ASSERT_TRUE(direct.ok());
    const fs::path proc_entry = "/proc/" + std::to_string(*direct);
    EXPECT_TRUE(testing::eventually([&] {
        return !is_process_alive(*direct) && (platform::is_windows() || !fs::exists(proc_entry));
    })) << "left as a zombie";
}

using testing::kill_now;

// The first line of a file, once the file holds a whole one.
std::optional<std::string> first_line(const fs::path& p) {
    const std::string text = read_file(p);
    const auto end = text.find('\n');
    if (end == std::string::npos) return std::nullopt;
    return text.substr(0, end);
}

// What a child's listing of its open handles ("fds") shows beyond its own: on POSIX any
// descriptor past the three standard streams, on Windows any pipe past the `own_pipes` it was
// given. Empty when there is nothing more.
std::string handles_beyond_own(const std::string& listing, int own_pipes) {
    std::string extra;
    int pipes = 0;
    for (const auto& line : split(listing, '\n')) {
        const std::string fd = line.substr(0, line.find(' '));
        if (platform::is_windows() ? line.find("pipe") != std::string::npos && ++pipes > own_pipes
                                   : fd != "0" && fd != "1" && fd != "2") {
            extra += line + "\n";
        }
    }
    return extra;
}

// A child reading its input to the end is started while another thread starts a sibling that
// runs on until told to stop. Were an end of the reader's pipes handed to the sibling, the
// sibling would list it; were it the input's writing end, the reader would wait for the end of
// its input as long as the sibling lives, and its call would run into its time limit. Several
// rounds, as the two starts must meet.
TEST_F(SpawnTest, APipedChildSeesTheEndOfItsInputWhileASiblingStartedBesideItRunsOn) {
    constexpr int ROUNDS = 3;
    for (Kind sibling : {Kind::Piped, Kind::Captured, Kind::Detached}) {
        for (int round = 0; round < ROUNDS; ++round) {
            const std::string where = std::string("beside a ") + kind_name(sibling) +
                                      " child, round " + std::to_string(round);
            const fs::path stop_file = tmp() / "stop";
            const fs::path listing_file = tmp() / "listing";
            fs::remove(stop_file);
            platform::SpawnSpec waiter;
            waiter.exe = child_exe();
            waiter.args = {"await", platform::path_to_utf8(stop_file), "fds"};
            // A detached child's outputs are the null device: it lists into a file.
            if (sibling == Kind::Detached) {
                waiter.args.insert(waiter.args.begin(),
                                   {"to", platform::path_to_utf8(listing_file)});
            }
            testing::StartGate gate(2);
            Result<platform::ChildOutput> beside_run = platform::ChildOutput{};
            Result<std::uint32_t> beside_start = 0u;
            std::thread beside([&] {
                gate.arrive_and_wait();
                if (sibling == Kind::Detached) {
                    beside_start = testing::start_child(waiter);
                } else if (sibling == Kind::Piped) {
                    beside_run = testing::run_child(waiter, std::nullopt);
                } else {
                    beside_run = testing::started(
                        child_exe(), [&] { return platform::run_captured_isolated(waiter); });
                }
            });
            platform::SpawnSpec reader;
            reader.exe = child_exe();
            reader.args = {"stdin"};
            gate.arrive_and_wait();
            const auto fed = testing::run_child(reader, std::string("abc"),
                                                testing::slack(std::chrono::seconds(20)));
            testing::write_file(stop_file, "");
            beside.join();
            std::string listing;
            if (sibling == Kind::Detached) {
                ASSERT_TRUE(beside_start.ok()) << where << ": " << beside_start.error().message;
                const std::uint32_t pid = *beside_start;
                ASSERT_TRUE(testing::eventually([&] { return !is_process_alive(pid); })) << where;
                listing = read_file(listing_file);
            } else {
                ASSERT_TRUE(beside_run.ok()) << where << ": " << beside_run.error().message;
                ASSERT_EQ(beside_run->exit_code, 0) << where << ": " << beside_run->err;
                listing = beside_run->out;
            }

            ASSERT_TRUE(fed.ok()) << where << ": " << fed.error().message;
            EXPECT_EQ(fed->out, "stdin 3\n") << where;
            ASSERT_NE(listing, "") << where;
            EXPECT_EQ(handles_beyond_own(listing, sibling == Kind::Detached ? 0 : 2), "")
                << where << ", which lists:\n"
                << listing;
        }
    }
}

// A parent feeding its child's input is killed while the input is still being written, after
// it started another child that runs on. The input's writing end went with the parent, so the
// reader sees the end of what was written rather than waiting on its sibling. The reader ignores
// the end request a child gets with its caller, to live long enough to show it.
TEST_F(SpawnTest, AChildSeesTheEndOfItsInputWhenTheParentFeedingItIsKilled) {
    const std::string child = platform::path_to_utf8(child_exe());
    const auto path = [&](const char* name) { return platform::path_to_utf8(tmp() / name); };
    // More than a pipe holds, so that the parent is still writing when it is killed.
    const std::size_t INPUT = 4 * MIB;
    platform::SpawnSpec parent;
    parent.exe = child_exe();
    parent.args = {
        "to",   path("parent-out"),    "detach", child,      "await", path("stop"),       "--",
        "feed", std::to_string(INPUT), child,    "stay",     "to",    path("reader-pid"), "pid",
        "to",   path("reader-out"),    "await",  path("go"), "stdin"};
    auto started = testing::start_child(parent);
    ASSERT_TRUE(started.ok()) << started.error().message;
    const std::uint32_t parent_pid = *started;
    std::optional<std::string> reader_pid, sibling_pid;
    const bool both_running = testing::eventually([&] {
        reader_pid = first_line(tmp() / "reader-pid");
        sibling_pid = first_line(tmp() / "parent-out");
        return reader_pid && sibling_pid;
    });
    kill_now(parent_pid);
    const bool parent_gone = testing::eventually([&] { return !is_process_alive(parent_pid); });
    testing::write_file(tmp() / "go", "");
    std::optional<std::string> got;
    const bool read_to_end =
        testing::eventually([&] { return (got = first_line(tmp() / "reader-out")).has_value(); },
                            std::chrono::seconds(20));
    testing::write_file(tmp() / "stop", "");
    for (const auto& pid : {reader_pid, sibling_pid}) {
        if (!pid) continue;
        const auto n = static_cast<std::uint32_t>(std::stoul(*pid));
        EXPECT_TRUE(testing::eventually([&] { return !is_process_alive(n); })) << *pid;
    }

    ASSERT_TRUE(both_running) << read_file(tmp() / "parent-out");
    ASSERT_TRUE(parent_gone);
    ASSERT_TRUE(read_to_end) << "the reader still waits for the end of its input";
    ASSERT_EQ(got->rfind("stdin ", 0), 0u) << *got;
    // Less than all of it: the parent was killed while it still held the writing end.
    EXPECT_LT(std::stoul(got->substr(6)), INPUT) << *got;
}

TEST(FindProgram, SkipsEmptyAndRelativePathEntries) {
    testing::clean_environment();
    testing::TempDir dir;
    const std::string exe_name = "zarn_test_child" + exe_suffix();
    fs::create_directories(dir.path() / "bin");
    fs::create_directories(dir.path() / "rel");
    fs::copy_file(child_exe(), dir.path() / "bin" / exe_name);
    fs::copy_file(child_exe(), dir.path() / "rel" / exe_name);
    const char sep = platform::is_windows() ? ';' : ':';
    const auto old_cwd = fs::current_path();
    const auto old_path = platform::env_get("PATH");
    fs::current_path(dir.path());
    platform::env_set("PATH",
                      std::string("rel") + sep + sep + platform::path_to_utf8(dir.path() / "bin"));
    const auto found = platform::find_program("zarn_test_child");
    platform::env_set("PATH", "rel");
    const auto relative_only = platform::find_program("zarn_test_child");
    fs::current_path(old_cwd);
    if (old_path) platform::env_set("PATH", *old_path);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(fs::canonical(*found), fs::canonical(dir.path() / "bin" / exe_name));
    EXPECT_FALSE(relative_only.has_value());
    EXPECT_FALSE(platform::find_program("").has_value());
    EXPECT_FALSE(platform::find_program("bin/zarn_test_child").has_value());
}

}  // namespace spawn_e2e_test
}  // namespace zarn
