/*
 * Exercises the top-level `run` call through a recording set of runners and checks exit codes and
 * which output string gets written. Help and version go to standard output with 0, and usage
 * errors go to standard error with 64. A runner's own return value passes through, while a thrown
 * standard exception or a `zarn::stop` becomes exit 1. `run_words` puts the program name in front
 * of each word list before calling `run`. The replaced global allocation functions count heap
 * allocations only while `counting` is set, and the last test turns that on just around one
 * `parse_words` call to show that matching a plain command allocates nothing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/parser.h"
#include "test_cli_runners.h"
#include "util/fatal.h"

namespace zarn::cli::cli_app_test {

// Heap allocations made while `counting` is set. The test program's own operator new below counts
// them; every other test runs with counting off and pays one load per allocation.
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocations{0};

// Counts before allocating, so a failed malloc is still counted. A zero-byte request asks malloc
// for one byte, because malloc(0) may return null and the throwing forms would then report
// bad_alloc for a valid empty request.
void* counted_alloc(std::size_t n) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
    return std::malloc(n == 0 ? 1 : n);
}

}  // namespace zarn::cli::cli_app_test

// Every unaligned form is replaced together, so an allocation and its release always meet the
// same pair of functions (the aligned forms stay the library's, on both sides).
void* operator new(std::size_t n) {
    // The throwing forms turn a null from malloc into std::bad_alloc; the nothrow forms below pass
    // the null back instead.
    if (void* p = zarn::cli::cli_app_test::counted_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = zarn::cli::cli_app_test::counted_alloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return zarn::cli::cli_app_test::counted_alloc(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return zarn::cli::cli_app_test::counted_alloc(n);
}
// Every replaced allocation came from malloc, so each release goes to free.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
// free needs no size, so the size passed to sized delete is ignored.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
// This is the form a nothrow new-expression calls when the constructor of the object it allocated
// throws.
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace zarn::cli {
namespace cli_app_test {

// What one call to `run` produced: its return value and what it wrote to each stream.
struct Ran {
    int code;
    std::string out;
    std::string err;
};

// Takes the words by value, so inserting the program name never changes the caller's list;
// {"send","b1"} runs as {"zarn","send","b1"}.
Ran run_words(RecordingRunners& runners, std::vector<std::string> words) {
    words.insert(words.begin(), "zarn");
    Ran r{0, {}, {}};
    r.code = run(words, runners, r.out, r.err);
    return r;
}

TEST(CliApp, HelpAndVersionGoToStandardOutputWithZero) {
    RecordingRunners runners;
    // The empty list, `live` alone and a command's `--help` all count as help requests here,
    // alongside `help` and `-V`.
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {}, {"help"}, {"-V"}, {"live"}, {"send", "--help"}}) {
        const Ran r = run_words(runners, words);
        EXPECT_EQ(r.code, 0);
        EXPECT_FALSE(r.out.empty());
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
    // The version text is exact, including its trailing newline.
    EXPECT_EQ(run_words(runners, {"--version"}).out, "zarn 1.10.10\n");
    // None of the help or version lines reached a runner.
    EXPECT_EQ(runners.calls(), 0);
}

TEST(CliApp, UsageErrorsExit64WithMessageAndUsageOnStandardError) {
    RecordingRunners runners;
    // Each line fails for its own reason: an unknown command, a missing required id, an unknown
    // option, two conflicting flags, a negative number, a missing id under `live`, an unknown
    // `live` command, and a version flag below the root.
    const std::vector<std::vector<std::string>> bad = {{"nosuch"},
                                                       {"setup"},
                                                       {"send", "b1", "--bogus"},
                                                       {"list", "--all", "--offline"},
                                                       {"poll", "a1", "--timeout", "-5"},
                                                       {"live", "start"},
                                                       {"live", "nosuch"},
                                                       {"setup", "a1", "-V"}};
    for (const auto& words : bad) {
        const Ran r = run_words(runners, words);
        EXPECT_EQ(r.code, 64) << words.front();
        EXPECT_TRUE(r.out.empty()) << r.out;
        // The message and the usage block share standard error, and the usage block starts on its
        // own line after the message.
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        EXPECT_TRUE(r.err.find("\nUsage: zarn") != std::string::npos) << r.err;
    }
    // One full text is pinned byte for byte: the missing argument, a blank line, the usage line, a
    // blank line and the hint.
    EXPECT_EQ(run_words(runners, {"setup"}).err,
              "error: the following required arguments were not provided:\n  <ID>\n\n"
              "Usage: zarn setup <ID> [MODE]\n\nFor more information, try '--help'.\n");
    EXPECT_EQ(runners.calls(), 0);
}

TEST(CliApp, TheRunnersCodeIsTheExitCode) {
    RecordingRunners runners;
    // A nonzero runner return becomes the exit code unchanged, and nothing is printed.
    runners.answer = [] { return 3; };
    const Ran r = run_words(runners, {"deliver", "b1"});
    EXPECT_EQ(r.code, 3);
    ASSERT_EQ(runners.top.size(), 1u);
    // The `deliver` alias reaches the runner as a Send record.
    EXPECT_TRUE(std::holds_alternative<Send>(runners.top.front()));
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(r.err.empty());
}

TEST(CliApp, AnyOtherStandardExceptionIsAnInternalErrorWithExitOne) {
    struct Case {
        std::function<int()> runner;
        std::string err;
    };
    const std::vector<Case> cases = {
        {[]() -> int { throw std::runtime_error("boom"); }, "zarn: internal error: boom\n"},
        {[]() -> int { throw std::bad_alloc(); }, "zarn: internal error: std::bad_alloc\n"},
        {[]() -> int { return std::vector<int>{}.at(3); }, "zarn: internal error: "},
    };
    for (const auto& c : cases) {
        RecordingRunners runners;
        runners.answer = c.runner;
        const Ran r = run_words(runners, {"send", "b1"});
        EXPECT_EQ(r.code, 1);
        // rfind from position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
        EXPECT_TRUE(r.out.empty());
    }
}

TEST(CliApp, AStopBecomesExitOneWithItsMessage) {
    RecordingRunners runners;
    // A stop's message is written as given, with only a newline added and no "zarn:" prefix.
    runners.answer = []() -> int { zarn::stop("cannot reach b1 (100%)"); };
    const Ran r = run_words(runners, {"send", "b1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "cannot reach b1 (100%)\n");
    EXPECT_TRUE(r.out.empty());
}

// Every command pays for matching before it runs, so matching the words where they lie against
// the constant table must not touch the heap; only what a record keeps may, and short words fit
// in the strings themselves. A help text is long and must be built: that case shows the count
// works.
TEST(CliApp, MatchingACommandTouchesNoHeap) {
    struct Case {
        std::vector<const char*> argv;
        std::size_t outcome;  // index in ParseOutcome
        bool allocates;
    };
    // These must follow the order of ParseOutcome's alternatives, since they are compared with
    // `index()`.
    constexpr std::size_t RECORD = 0, HELP = 1, VERSION = 2, USAGE = 3;
    const std::vector<Case> cases = {
        {{"/opt/plugin/1.10.10/zarn", "--version"}, VERSION, false},
        {{"/opt/plugin/1.10.10/zarn", "whoami"}, RECORD, false},
        {{"/opt/plugin/1.10.10/zarn", "hook-check"}, RECORD, false},
        {{"/opt/plugin/1.10.10/zarn", "plugin-session-start"}, RECORD, false},
        {{"/opt/plugin/1.10.10/zarn", "live", "list-psyches"}, RECORD, false},
        {{"/opt/plugin/1.10.10/zarn", "send", "--deferred", "b1", "a1"}, RECORD, false},
        {{"/opt/plugin/1.10.10/zarn", "poll", "--psyche", "--", "a1", "listen"}, RECORD, false},
        {{"/opt/plugin/1.10.10/zarn", "--help"}, HELP, true},
        {{"/opt/plugin/1.10.10/zarn", "setup"}, USAGE, true},
    };
    for (const Case& c : cases) {
        // The last word names the case in any failure.
        SCOPED_TRACE(c.argv.back());
        // Counting runs only around the parse itself and is switched off before the checks, so
        // allocations made by the test framework's own reporting are not counted.
        allocations = 0;
        counting = true;
        const ParseOutcome got =
            parse_words(Words::of_argv(static_cast<int>(c.argv.size()), c.argv.data()));
        counting = false;
        EXPECT_EQ(got.index(), c.outcome);
        // The help and usage cases must allocate, which shows that the counter is live at all.
        if (c.allocates) {
            EXPECT_GT(allocations.load(), 0u);
        } else {
            EXPECT_EQ(allocations.load(), 0u);
        }
    }
}

}  // namespace cli_app_test
}  // namespace zarn::cli
