/*
 * Tests the post-signoff amendment: amended_context builds the new text, and amend_signoff_result
 * reads a self's stored context, writes it back with an amendment section, moves the self's
 * commune cursor and versions the psyche folder through a git runner. FakeGit stands in for git
 * and records each argument list, so tests can check the --version probe and the commit message.
 * One fixture uses the installed git instead. Other tests cover the status record that supplies
 * the generation, failures that leave files unchanged, the missing-git warning, and amendments
 * racing with appends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <regex>
#include <thread>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "common/home/zarnery.h"
#include "common/live/context_amendment.h"
#include "common/live/psyche_context.h"
#include "common/live/psyche_status.h"
#include "common/messaging/spool.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/test_env.h"
#include "support/wine_start.h"

namespace zarn {
namespace context_amendment_test {

using testing::read_file;
using testing::write_file;
using Args = std::vector<std::string>;

// A git that works and records what it was asked; or one that is missing.
struct FakeGit {
    bool present = true;
    std::vector<Args> calls;
    // The returned runner holds this, so the FakeGit must outlive every call made through it. A
    // missing git answers nullopt; a present one answers exit code 0 with no output.
    GitRunner runner() {
        return [this](const Args& args, const std::optional<fs::path>&) -> std::optional<GitRun> {
            calls.push_back(args);
            if (!present) return std::nullopt;
            return GitRun{0, ""};
        };
    }
    // Returns the last argument of the first call containing "commit", which is where the message
    // is passed, or empty text if no such call was made.
    std::string commit_message() const {
        for (const auto& a : calls) {
            // The command word follows the options every psyche-folder run starts with.
            if (std::find(a.begin(), a.end(), "commit") != a.end()) return a.back();
        }
        return "";
    }
};

// Sorted so that comparisons do not depend on the order in which the directory is read.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(platform::path_to_utf8(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

class AmendSignoff : public testing::HomeTest {};

TEST(AmendedContext, SectionForm) {
    struct Case {
        std::string old, message, want;
    };
    // The heading's stamp is the same string passed to amended_context, so the expected text can
    // be built exactly.
    const std::string head = "\n\n## Post-Signoff Amendment (2026-05-16T00:52:05-07:00)\n";
    // Trailing white space of the old text, including blank lines and tabs, is dropped before the
    // heading, while a CRLF inside it is kept. The message is trimmed at both ends and given one
    // newline. Empty old text leaves the heading first.
    const std::vector<Case> cases = {
        {"# baseline context\nprior state\n", "post-signoff note",
         "# baseline context\nprior state" + head + "post-signoff note\n"},
        {"text\n\n\n \t\n", "note", "text" + head + "note\n"},
        {"text", "  \xE3\x80\x80note\xC2\xA0\r\n", "text" + head + "note\n"},
        {"", "note", head + "note\n"},
        {"a\r\nb\r\n", "two\nlines", "a\r\nb" + head + "two\nlines\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(amended_context(c.old, "2026-05-16T00:52:05-07:00", c.message), c.want) << c.old;
    }
}

TEST_F(AmendSignoff, AmendsMovesTheCursorAndVersions) {
    write_file(ctx_md_path("x"), "# baseline context\nprior state\n");
    fs::create_directories(perch_dir("x"));
    FakeGit git;
    // Taken before the call so the written cursor, a Unix time, can be checked not to predate it.
    const std::int64_t before = platform::now_unix();
    auto r = amend_signoff_result("x", "post-signoff note", git.runner());
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(r->amended);
    EXPECT_FALSE(r->git_missing);
    const std::string text = read_file(ctx_md_path("x"));
    const std::regex form(
        "# baseline context\nprior state\n\n## Post-Signoff Amendment "
        "\\((\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d)\\)\npost-signoff note\n");
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    const std::int64_t cursor = std::stoll(read_file(last_commune_epoch_path("x")));
    EXPECT_GE(cursor, before);
    // Git is probed with --version first. With no status record the commit is labelled generation
    // 1, commit 1.
    EXPECT_EQ(git.calls.front(), Args{"--version"});
    EXPECT_EQ(git.commit_message(), "x g1 #1");
    // No temporary file is left beside the context.
    EXPECT_EQ(listing(psyche_dir()), std::vector<std::string>{"x.md"});
}

TEST_F(AmendSignoff, ErrorsChangeNothing) {
    write_file(ctx_md_path("has"), "kept\n");
    fs::create_directories(ctx_md_path("folder"));
    struct Case {
        std::string id, message, want;
    };
    // Each case fails before the runner is reached, so git sees no call. A body of only white
    // space counts as empty, an id with no stored context gives NO-CONTEXT, and an id outside the
    // pattern is refused by name.
    const std::vector<Case> cases = {
        {"has", " \n\t\xE3\x80\x80 ", "empty amendment body"},
        {"has", "", "empty amendment body"},
        {"ghost", "note", "NO-CONTEXT:ghost (nothing to amend \xE2\x80\x94 no stored context)"},
        {"../has", "note", "invalid agent_id '../has': must match [A-Za-z0-9_-]{1,64}"},
        {"-", "", "empty amendment body"},
    };
    for (const auto& c : cases) {
        FakeGit git;
        auto r = amend_signoff_result(c.id, c.message, git.runner());
        ASSERT_FALSE(r.ok()) << c.id;
        EXPECT_EQ(r.error().message, c.want);
        EXPECT_TRUE(git.calls.empty()) << c.id;
    }
    FakeGit git;
    // A folder standing where the context file should be makes the read fail.
    auto folder = amend_signoff_result("folder", "note", git.runner());
    ASSERT_FALSE(folder.ok());
    EXPECT_TRUE(folder.error().message.starts_with("failed to read context file: "))
        << folder.error().message;
    // After all the failures the existing context is unchanged, no temporary file remains and no
    // perch was created.
    EXPECT_EQ(read_file(ctx_md_path("has")), "kept\n");
    EXPECT_EQ(listing(psyche_dir()), (std::vector<std::string>{"folder.md", "has.md"}));
    EXPECT_FALSE(fs::exists(perch_dir("has")));
    EXPECT_FALSE(fs::exists(perch_dir("ghost")));
}

// A file-size limit makes the write fail part-way on any user, root included.
TEST_F(AmendSignoff, FailedWriteLeavesTheOldFileWholeAndNoTemporary) {
#ifdef _WIN32
    GTEST_SKIP() << "file-size limits are POSIX";
#else
    const std::string old(64 * 1024, 'o');
    write_file(ctx_md_path("x"), old + "\n");
    // With SIGXFSZ ignored, going past the limit makes the write return an error instead of ending
    // the test process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // 1 KiB is far below the 64 KiB old text plus the amendment, so the new content cannot be
    // written in full.
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    FakeGit git;
    auto r = amend_signoff_result("x", "note", git.runner());
    // The limit is restored right after the call so that the checks and teardown can write again.
    setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message.starts_with("failed to write amended context: "))
        << r.error().message;
    // The old file is whole and no temporary file remains. Neither git nor the cursor was touched,
    // so both happen only after a successful write.
    EXPECT_EQ(read_file(ctx_md_path("x")), old + "\n");
    EXPECT_EQ(listing(psyche_dir()), std::vector<std::string>{"x.md"});
    EXPECT_TRUE(git.calls.empty());
    EXPECT_FALSE(fs::exists(last_commune_epoch_path("x")));
#endif
}

// Psyche's memory is one of the tool's own files: a link in its place is read, but the amended
// memory is written to the home's own name, replacing the link, and what the link led to stays
// as it was.
TEST_F(AmendSignoff, ALinkedContextIsReplacedNeverWrittenThrough) {
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links need privileges on Windows";
#else
    const fs::path real = tmp() / "elsewhere" / "x.md";
    write_file(real, "linked\n");
    // Distinct permission bits let the test show that the link's target keeps them through the
    // amendment.
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(real, ctx_md_path("x"));
    FakeGit git;
    ASSERT_TRUE(amend_signoff_result("x", "note", git.runner()).ok());
    // symlink_status does not follow links, so a regular type here means the link itself was
    // replaced.
    EXPECT_EQ(fs::symlink_status(ctx_md_path("x")).type(), fs::file_type::regular);
    EXPECT_TRUE(read_file(ctx_md_path("x")).starts_with("linked\n\n## Post-Signoff Amendment ("));
    EXPECT_EQ(read_file(real), "linked\n");
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
}

TEST_F(AmendSignoff, StatusRecordGivesTheGeneration) {
    struct Case {
        std::optional<std::string> record;
        std::string want;
    };
    const std::string rest = R"(, "session_name": "s", "last_started": "t"})";
    // A record that is missing, malformed or lacks last_started falls back to generation 1. The
    // same happens for a negative, too-large, fractional or quoted generation, a duplicated key,
    // or a non-string session_name. Extra keys are allowed, and 4294967295 is accepted.
    const std::vector<Case> cases = {
        {std::nullopt, "x g1 #1"},
        {std::string("{not json"), "x g1 #1"},
        {std::string(R"({"generation": 4, "session_name": "s"})"), "x g1 #1"},
        {R"({"generation": -1)" + rest, "x g1 #1"},
        {R"({"generation": 4294967296)" + rest, "x g1 #1"},
        {R"({"generation": 4.0)" + rest, "x g1 #1"},
        {R"({"generation": "4")" + rest, "x g1 #1"},
        {R"({"generation": 4, "generation": 4)" + rest, "x g1 #1"},
        {R"({"generation": 4, "session_name": 5, "last_started": "t"})", "x g1 #1"},
        {R"({"generation": 4)" + rest, "x g4 #1"},
        {R"({"extra": [1], "generation": 4294967295)" + rest, "x g4294967295 #1"},
    };
    write_file(ctx_md_path("x"), "ctx\n");
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(psyche_status_path("x"), ec);
        if (c.record) write_file(psyche_status_path("x"), *c.record);
        FakeGit git;
        ASSERT_TRUE(amend_signoff_result("x", "note", git.runner()).ok());
        EXPECT_EQ(git.commit_message(), c.want) << c.record.value_or("(none)");
    }
}

TEST_F(AmendSignoff, StatusRecordIsWrittenPrettyAndReadBack) {
    const PsycheStatus st{7, "sess \"q\"", "2026-05-16T00:52:05-07:00"};
    ASSERT_TRUE(write_psyche_status("x", st).ok());
    // Written with two-space indentation, fields in the order generation, session_name,
    // last_started, quotes escaped, and no trailing newline.
    EXPECT_EQ(read_file(psyche_status_path("x")),
              "{\n  \"generation\": 7,\n  \"session_name\": \"sess \\\"q\\\"\",\n"
              "  \"last_started\": \"2026-05-16T00:52:05-07:00\"\n}");
    auto back = read_psyche_status("x");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->generation, 7u);
    EXPECT_EQ(back->session_name, "sess \"q\"");
    // An id outside the pattern is refused, and the listing shows nothing was written for it.
    EXPECT_FALSE(write_psyche_status("../x", st).ok());
    EXPECT_EQ(listing(status_dir()), std::vector<std::string>{"x.json"});
}

TEST_F(AmendSignoff, MissingGitWarnsAnOnlineSelfOnly) {
    write_file(ctx_md_path("on"), "ctx\n");
    write_file(ctx_md_path("off"), "ctx\n");
    // "on" has a ready marker while "off" has only a perch, so only "on" is treated as online.
    write_file(ready_file("on"), "");
    fs::create_directories(perch_dir("off"));
    for (const std::string id : {"on", "off"}) {
        FakeGit git;
        git.present = false;
        auto r = amend_signoff_result(id, "note", git.runner());
        ASSERT_TRUE(r.ok()) << id;
        EXPECT_TRUE(r->amended);
        EXPECT_TRUE(r->git_missing);
        // When the --version probe finds no git, no other git call follows, yet the amendment
        // still succeeds.
        EXPECT_EQ(git.calls, std::vector<Args>{Args{"--version"}}) << id;
    }
    auto spooled = peek_all("on", zarnery_dir());
    ASSERT_TRUE(spooled.ok());
    ASSERT_EQ(spooled->size(), 1u);
    // The warning is spooled to the online self as coming from its psyche. The offline self gets
    // no spool, and no repository is created.
    EXPECT_EQ((*spooled)[0].from_id, "on-psyche");
    EXPECT_EQ((*spooled)[0].body, MISSING_GIT_WARNING);
    EXPECT_FALSE(fs::exists(perch_dir("off") / "spool.db"));
    EXPECT_FALSE(fs::exists(psyche_dir() / ".git"));
}

// Amendments rewrite the context file while drop folds and saved sections append to it, all at
// once: no writer's section is lost, and each stands in the file exactly once.
TEST_F(AmendSignoff, ConcurrentAmendsAndAppendsKeepEverySection) {
    write_file(ctx_md_path("x"), "# baseline\n");
    fs::create_directories(perch_dir("x"));
    // Three groups of an amender, an appender and a drop writer, each doing 25 rounds, give 9
    // threads and 225 markers that must each appear once.
    constexpr int ROUNDS = 25;
    std::vector<std::string> markers;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < 3; ++w) {
        for (int i = 0; i < ROUNDS; ++i) {
            markers.push_back("amend-" + std::to_string(w) + "-" + std::to_string(i));
            markers.push_back("saved-" + std::to_string(w) + "-" + std::to_string(i));
            markers.push_back("drop-" + std::to_string(w) + "-" + std::to_string(i));
        }
        writers.emplace_back([w, &failures] {
            FakeGit git;
            for (int i = 0; i < ROUNDS; ++i) {
                const auto tag = std::to_string(w) + "-" + std::to_string(i);
                // Each amender owns its FakeGit, so no two threads record into the same call list.
                if (!amend_signoff_result("x", "amend-" + tag, git.runner()).ok()) ++failures;
            }
        });
        writers.emplace_back([w, &failures] {
            for (int i = 0; i < ROUNDS; ++i) {
                const auto tag = std::to_string(w) + "-" + std::to_string(i);
                if (!append_context_section(ctx_md_path("x"), "\n## Saved\nsaved-" + tag + "\n")
                         .ok())
                    ++failures;
            }
        });
        // Each folder holds one drop at a time, as a project folder would.
        const fs::path base = tmp() / ("project-" + std::to_string(w));
        writers.emplace_back([w, base, &failures] {
            for (int i = 0; i < ROUNDS; ++i) {
                const auto tag = std::to_string(w) + "-" + std::to_string(i);
                // Writes the project's commune drop for x, which append_pending_sections then
                // folds into the context file.
                write_file(base / ".claude" / "x-commune.md", "drop-" + tag + "\n");
                std::string folded;
                if (!append_pending_sections(folded, base, "x")) ++failures;
            }
        });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string text = read_file(ctx_md_path("x"));
    EXPECT_TRUE(text.starts_with("# baseline\n")) << text;
    for (const auto& m : markers) {
        // Every marker ends its line, so "drop-1-2" cannot match inside "drop-1-20".
        const std::string line = m + "\n";
        const auto at = text.find(line);
        ASSERT_NE(at, std::string::npos) << m << " lost";
        EXPECT_EQ(text.find(line, at + 1), std::string::npos) << m << " twice";
    }
}

// The installed git, when there is one (not under wine), with no user or system settings.
class AmendWithRealGit : public AmendSignoff {
  protected:
    // Skips the test when no git is found. Otherwise git reads an empty global config and no
    // system config, and author and committer identity come from the environment so that commits
    // can be made.
    void SetUp() override {
        AmendSignoff::SetUp();
        git_ = platform::find_program("git");
        if (!git_) GTEST_SKIP() << "no git installed";
        write_file(tmp() / "empty.gitconfig", "");
        platform::env_set("GIT_CONFIG_NOSYSTEM", "1");
        platform::env_set("GIT_CONFIG_GLOBAL", platform::path_to_utf8(tmp() / "empty.gitconfig"));
        for (const std::string who : {"AUTHOR", "COMMITTER"}) {
            platform::env_set("GIT_" + who + "_NAME", "Tester");
            platform::env_set("GIT_" + who + "_EMAIL", "tester@example.invalid");
        }
    }
    // Runs the installed git in the psyche folder and returns its standard output, or empty text
    // if it could not run.
    std::string git_out(const Args& args) {
        platform::SpawnSpec spec;
        spec.exe = *git_;
        spec.args = args;
        spec.cwd = psyche_dir();
        auto r = testing::run_child(spec, std::nullopt);
        EXPECT_TRUE(r.ok());
        return r ? r->out : "";
    }
    std::optional<fs::path> git_;
};

TEST_F(AmendWithRealGit, CommitsNumberedWithinTheGenerationAndTagsTheFirst) {
    write_file(ctx_md_path("x"), "ctx\n");
    // The first amendment creates the repository in the psyche folder.
    ASSERT_TRUE(amend_signoff_result("x", "first").ok());
    EXPECT_TRUE(fs::exists(psyche_dir() / ".git"));
    const std::string first = git_out({"rev-parse", "HEAD"});
    ASSERT_TRUE(amend_signoff_result("x", "second").ok());
    // Both commits share generation 1 and are numbered 1 and 2. The x-gen-1 tag marks the first,
    // no other tag is made, and the working tree is left fully committed.
    EXPECT_EQ(git_out({"log", "--format=%s"}), "x g1 #2\nx g1 #1\n");
    EXPECT_EQ(git_out({"rev-list", "-n", "1", "x-gen-1"}), first);
    EXPECT_EQ(git_out({"tag", "-l"}), "x-gen-1\n");
    EXPECT_EQ(git_out({"status", "--porcelain"}), "");
}

TEST_F(AmendSignoff, WithoutGitOnPathTheWarningWaitsInTheSpool) {
    write_file(ctx_md_path("x"), "ctx\n");
    write_file(ready_file("x"), "");
    fs::create_directories(tmp() / "no-git-here");
    // PATH points at an empty folder, so the default runner, used because none is passed, cannot
    // find git.
    platform::env_set("PATH", platform::path_to_utf8(tmp() / "no-git-here"));
    auto r = amend_signoff_result("x", "note");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->git_missing);
    auto spooled = peek_all("x", zarnery_dir());
    ASSERT_TRUE(spooled.ok());
    ASSERT_EQ(spooled->size(), 1u);
    // x has a ready marker, so it counts as online and receives the warning from x-psyche; no
    // repository is created.
    EXPECT_EQ((*spooled)[0].from_id, "x-psyche");
    EXPECT_EQ((*spooled)[0].body, MISSING_GIT_WARNING);
    EXPECT_FALSE(fs::exists(psyche_dir() / ".git"));
}

}  // namespace context_amendment_test
}  // namespace zarn
