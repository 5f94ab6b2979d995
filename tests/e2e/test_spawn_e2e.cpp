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
#include "support/test_env.h"
#include "support/wine_start.h"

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
