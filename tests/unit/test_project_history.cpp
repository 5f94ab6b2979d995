/*
 * Tests how a perch's project history is kept and read. parse_remote_basename turns a remote
 * address into a repository name. append_project_history rewrites the JSON record in a perch's
 * info file only when a new name arrives, and perch_has_repo_history and
 * perch_has_any_repo_history read it back. derive_current_repo_names is run from prepared folders:
 * first with PATH holding a git that logs each call and acts as environment variables tell it,
 * then with the installed git when there is one. RepoNames moves the process's current folder, so
 * its TearDown moves it back out before the test folders go away.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/home/zarnery.h"
#include "common/process/repo_git.h"
#include "common/session/project_history.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/test_env.h"
#include "support/wine_start.h"

namespace zarn {
namespace project_history_test {

using testing::read_file;
using testing::write_file;
using Names = std::vector<std::string>;

// Each pair is an address and the name expected from it. std::nullopt means there is no name: a
// trailing slash leaves an empty last part, and ".git" alone leaves nothing once its suffix is
// dropped.
TEST(RemoteBasename, TakesTheLastPathPartWithoutOneGitSuffix) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"git@github.com:org/repo.git", "repo"},
        {"https://github.com/org/repo.git", "repo"},
        {"https://github.com/org/repo", "repo"},
        {"git@host:repo.git", "repo"},  // no slash: what follows the colon
        {"repo.git.git", "repo.git"},
        {"C:/work/repos/tool", "tool"},
        {"repo.GIT", "repo.GIT"},  // only the lower-case ending is removed
        {"", std::nullopt},
        {"https://github.com/org/", std::nullopt},
        {".git", std::nullopt},
        {"host:", std::nullopt},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(parse_remote_basename(url), want) << url;
}

// These helpers write and read a perch's info file directly, so the tests compare raw bytes
// instead of parsed records.
class ProjectHistory : public testing::HomeTest {
  protected:
    void write_record(const std::string& id, const std::string& text) {
        // The perch folder must exist before the record is written; an append on a missing perch
        // creates nothing, as the "nobody" case checks.
        fs::create_directories(perch_dir(id));
        write_file(info_file(id), text);
    }
    std::string record(const std::string& id) { return read_file(info_file(id)); }
};

// A valid record of the six required members, with `tail` spliced in before the closing brace.
std::string rec(const std::string& tail = "") {
    // The keys are in the order the writer puts them back. So a rewritten record equals rec(tail)
    // byte for byte only when tail holds project_history, followed by any unknown keys.
    return R"({"zarn_id":"alpha","started":"t","mode":"listen","pid":7,"session_id":"s",)"
           R"("state":"listener")" +
           tail + "}";
}

TEST_F(ProjectHistory, AppendsOnlyNewNamesAndLeavesTheFileAloneOtherwise) {
    write_record("alpha", rec());
    // The first name adds a project_history key after the known keys, and the whole record is
    // written back in compact form.
    append_project_history("alpha", {"foo"});
    EXPECT_EQ(record("alpha"), rec(R"(,"project_history":["foo"])"));

    // Nothing new: the bytes (here deliberately reformatted) must survive untouched.
    const std::string spaced =
        "{ \"zarn_id\": \"alpha\", \"started\": \"t\", \"mode\": \"listen\", \"pid\": 7,\n"
        "  \"session_id\": \"s\", \"state\": \"listener\", \"project_history\": [\"foo\"] }\n";
    // Appending a name that is already there, or no names at all, must not rewrite the file. The
    // reformatted spacing and the trailing newline therefore stay exactly as written.
    write_record("alpha", spaced);
    append_project_history("alpha", {"foo"});
    append_project_history("alpha", {});
    EXPECT_EQ(record("alpha"), spaced);

    // Duplicates within one call count once, and names keep the order in which they first appear:
    // bar is added once after foo, and the next call adds only baz.
    append_project_history("alpha", {"bar", "foo", "bar"});
    append_project_history("alpha", {"bar", "baz"});
    EXPECT_EQ(record("alpha"), rec(R"(,"project_history":["foo","bar","baz"])"));
}

TEST_F(ProjectHistory, KeepsUnknownKeysInTheirOrderAfterTheKnownOnes) {
    // In the input, unknown keys come first and last, and the history sits among the known keys.
    // After the write the known keys are back in their usual order with the history after them. zz
    // and aa then follow in their input order, their values kept as written, including the nested
    // array, the 2.5e0 spelling and the escape.
    write_record("beta", R"({"zz":{"deep":[1,2.5e0,null]},"zarn_id":"alpha","started":"t",)"
                         R"("mode":"listen","project_history":["a"],"pid":7,"session_id":"s",)"
                         R"("aa":"x\ty","state":"listener"})");
    append_project_history("beta", {"b"});
    EXPECT_EQ(record("beta"), rec(R"(,"project_history":["a","b"],"zz":{"deep":[1,2.5e0,null]},)"
                                  R"("aa":"x\ty")"));
}

TEST_F(ProjectHistory, DamagedOrMissingRecordsAreNeverWritten) {
    // Every text here must be refused before any write. The cases are malformed JSON, a top level
    // that is not an object, bytes after the object, a byte that is not UTF-8, and records that
    // parse but fail the strict reading.
    const std::vector<std::string> damaged = {
        "{not json", "[\"a\"]", "\"text\"", "", "{\"a\":1} x", std::string("{\"a\":\"\xff\"}"),
        // Not records by the strict reading: a required key missing, a foreign history element,
        // a history that is not a list.
        R"({"zarn_id":"alpha","project_history":["foo"]})", rec(R"(,"project_history":[3,"foo"])"),
        rec(R"(,"project_history":"foo")")};
    for (const auto& text : damaged) {
        write_record("bad", text);
        append_project_history("bad", {"foo"});
        // The bytes stay the same, and a refused record never reports a name as history, even when
        // its text contains "foo".
        EXPECT_EQ(record("bad"), text);
        EXPECT_FALSE(perch_has_repo_history("bad", "foo")) << text;
    }
    // With no perch folder, the append does nothing and must not create the folder.
    append_project_history("nobody", {"foo"});
    EXPECT_FALSE(fs::exists(perch_dir("nobody")));
    // Ids that are not a path component are simply no perch.
    append_project_history("../escape", {"foo"});
    EXPECT_FALSE(perch_has_repo_history("..", "foo"));
    EXPECT_FALSE(perch_has_repo_history("a/b", "foo"));
}

TEST_F(ProjectHistory, MembershipQueries) {
    write_record("p", rec(R"(,"project_history":["repo_a","repo_b"])"));
    // Membership is an exact, case-sensitive match of a whole element, so "Repo_a" and the prefix
    // "repo" both miss.
    EXPECT_TRUE(perch_has_repo_history("p", "repo_a"));
    EXPECT_FALSE(perch_has_repo_history("p", "Repo_a"));
    EXPECT_FALSE(perch_has_repo_history("p", "repo"));
    EXPECT_FALSE(perch_has_repo_history("absent", "repo_a"));
    // The "any" form is true when at least one of the names matches, and false for an empty list.
    EXPECT_TRUE(perch_has_any_repo_history("p", {"miss", "repo_b"}));
    EXPECT_FALSE(perch_has_any_repo_history("p", {"miss", "also_miss"}));
    EXPECT_FALSE(perch_has_any_repo_history("p", {}));
}

// Repository names, with the process's current directory moved into a prepared tree.
class RepoNames : public testing::HomeTest {
  protected:
    void SetUp() override {
        testing::HomeTest::SetUp();
        // Made absolute while the current folder is still the one the test started in.
        fakes_ = fs::absolute(testing::fake_exe("git").parent_path());
    }
    // The first move leaves the test folders. The second ends in the system temp folder, which
    // outlives tmp(). Passing error codes keeps a failed move from throwing during teardown.
    void TearDown() override {
        std::error_code ec;
        fs::current_path(tmp(), ec);
        fs::current_path(fs::temp_directory_path(), ec);
    }
    fs::path make_dir(const fs::path& p) {
        fs::create_directories(p);
        return p;
    }
    // PATH holding only the stand-in git, which logs each call.
    fs::path use_fake_git(const std::string& mode, const std::string& url = "") {
        // With PATH holding only fakes_, no other git can be found. mode sets how the logging git
        // behaves (the tests use url, fail, invalid and hang), and url is the remote address
        // passed to it. The returned log path lets callers check whether git was started at all.
        const fs::path log = tmp() / "git.log";
        platform::env_set("PATH", platform::path_to_utf8(fakes_));
        platform::env_set("ZARN_FAKE_GIT_LOG", platform::path_to_utf8(log));
        platform::env_set("ZARN_FAKE_GIT_MODE", mode);
        platform::env_set("ZARN_FAKE_GIT_URL", url);
        return log;
    }
    fs::path fakes_;
};

TEST_F(RepoNames, OutsideARepositoryTheFolderNameAndNoGit) {
    const fs::path log = use_fake_git("url", "https://x/other.git");
    // No .git entry is set up above tool_dir, so the folder name is the only name. The log must
    // not exist, which shows git was never started.
    fs::current_path(make_dir(tmp() / "tool_dir"));
    EXPECT_EQ(derive_current_repo_names(), Names{"tool_dir"});
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(RepoNames, FakeGitOutcomes) {
    const fs::path root = make_dir(tmp() / "proj");
    make_dir(root / ".git");
    const fs::path sub = make_dir(root / "src" / "deep");
    fs::current_path(sub);
    struct Case {
        std::string mode, url;
        Names want;
    };
    // A remote with a different last part adds a second name. Spaces and CR around the reply are
    // trimmed, so proj appears only once. A remote with no last part, a failing git and the
    // invalid mode all leave only the folder name.
    const std::vector<Case> cases = {
        {"url", "git@github.com:org/other.git", {"proj", "other"}},
        {"url", "  https://h/org/proj.git \r", {"proj"}},  // same name once
        {"url", "https://h/org/", {"proj"}},
        {"fail", "", {"proj"}},
        {"invalid", "", {"proj"}},
    };
    for (const auto& c : cases) {
        const fs::path log = use_fake_git(c.mode, c.url);
        // Removing the log first means each case sees only its own call.
        fs::remove(log);
        EXPECT_EQ(derive_current_repo_names(), c.want) << c.mode << " " << c.url;
        // Asked once, from the current folder rather than the repository root.
        EXPECT_EQ(read_file(log),
                  "-C " + platform::path_to_utf8(fs::current_path()) + " remote get-url origin\n");
    }
}

// A git that never answers is ended at GIT_TIME_LIMIT. The name still comes from the folder, and
// the wait is at least the limit but well under a minute.
TEST_F(RepoNames, AHangingGitIsEndedAtItsTimeLimit) {
    const fs::path root = make_dir(tmp() / "proj");
    make_dir(root / ".git");
    fs::current_path(root);
    const fs::path log = use_fake_git("hang", "https://h/org/other.git");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(derive_current_repo_names(), Names{"proj"});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(fs::exists(log));  // git was asked, and given up on
    EXPECT_GE(took, GIT_TIME_LIMIT);
    EXPECT_LT(took, std::chrono::minutes(1));
}

// A .git file, as a worktree has, marks the root just as a folder does. PATH points at an empty
// folder, so git cannot be found, and that still yields the folder name.
TEST_F(RepoNames, AGitFileCountsAndMissingGitIsNoError) {
    const fs::path root = make_dir(tmp() / "worktree");
    write_file(root / ".git", "gitdir: /elsewhere\n");
    fs::current_path(root);
    platform::env_set("PATH", platform::path_to_utf8(make_dir(tmp() / "empty-bin")));
    EXPECT_EQ(derive_current_repo_names(), Names{"worktree"});
}

// Git is not started when it could only answer that there is no origin: every config it would
// read is a plain file that mentions no remote and includes nothing. Whatever else could name a
// remote leaves the answer to git.
TEST_F(RepoNames, GitIsAskedUnlessNoConfigCouldNameARemote) {
    if (platform::is_windows()) GTEST_SKIP() << "git is always asked on Windows";
    // Only the configs each case writes count: none from the machine's environment.
    platform::env_unset("XDG_CONFIG_HOME");
    // rfind starting at position 0 is a prefix test, so every variable that starts with GIT_ is
    // removed.
    for (const auto& [name, value] : platform::env_all()) {
        if (name.rfind("GIT_", 0) == 0) platform::env_unset(name);
    }
    // The machine's own config is read too, and this test cannot change it.
    std::string system = testing::read_file("/etc/gitconfig");
    // The text is lower-cased so that "Remote" or "Include" in any case counts, just as
    // "[Include]" in the own-include case forces git to be asked.
    for (auto& c : system) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (system.find("remote") != std::string::npos || system.find("include") != std::string::npos)
        GTEST_SKIP() << "/etc/gitconfig mentions remotes or includes";
    // This config names no remote and includes nothing, which is the only kind that lets git be
    // skipped.
    const std::string plain = "[core]\n\trepositoryformatversion = 0\n\tbare = false\n";
    // HOME is set by HomeTest, so the user-level .gitconfig and the xdg files are written inside
    // the test's own folders.
    const fs::path user = platform::u8path(*platform::env_get("HOME"));
    struct Case {
        std::string name;
        std::string own_config;                              // empty: no config file
        std::vector<std::pair<fs::path, std::string>> more;  // other files, under the user's home
        std::vector<std::pair<std::string, std::string>> env;
        bool asked;
    };
    // Git is skipped in exactly three cases: every config it would read is plain, and no GIT_
    // variable naming a config or a repository is set. GIT_SSL_NO_VERIFY shows that other GIT_
    // variables do not count.
    const std::vector<Case> cases = {
        {"plain repository", plain, {}, {}, false},
        {"user config without remotes", plain, {{".gitconfig", "[user]\n\tname = A\n"}}, {}, false},
        {"no config file", "", {}, {}, true},
        {"own remote", plain + "[remote \"origin\"]\n\turl = x\n", {}, {}, true},
        {"own include", plain + "[Include]\n\tpath = other\n", {}, {}, true},
        {"user remote setting",
         plain,
         {{".gitconfig", "[push]\n\tautoSetupRemote = true\n"}},
         {},
         true},
        {"xdg includeIf",
         plain,
         {{"xdg/git/config", "[includeIf \"gitdir:~/\"]\n"}},
         {{"XDG_CONFIG_HOME", platform::path_to_utf8(user / "xdg")}},
         true},
        {"git config variable", plain, {}, {{"GIT_CONFIG_GLOBAL", "/dev/null"}}, true},
        {"git dir variable", plain, {}, {{"GIT_DIR", "/nowhere"}}, true},
        {"unrelated git variable", plain, {}, {{"GIT_SSL_NO_VERIFY", "1"}}, false},
        {"per-worktree config", plain, {{"../proj/.git/config.worktree", "[core]\n"}}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The process leaves the folders before they are deleted. The repository and the home
        // folder are then rebuilt from nothing, so no file from an earlier case remains.
        fs::current_path(tmp(), ec);
        fs::remove_all(tmp() / "proj", ec);
        fs::remove_all(user, ec);
        fs::create_directories(user);
        const fs::path root = make_dir(tmp() / "proj");
        make_dir(root / ".git");
        if (!c.own_config.empty()) write_file(root / ".git" / "config", c.own_config);
        for (const auto& [rel, text] : c.more) {
            fs::create_directories((user / rel).parent_path());
            write_file(user / rel, text);
        }
        // In fail mode the answer is proj whether or not git was asked, so only the log tells the
        // cases apart.
        const fs::path log = use_fake_git("fail");
        fs::remove(log, ec);
        for (const auto& [name, value] : c.env) platform::env_set(name, value);
        fs::current_path(root);
        EXPECT_EQ(derive_current_repo_names(), Names{"proj"});
        EXPECT_EQ(fs::exists(log), c.asked);
        // Variables set for this case are removed again, so the next case starts without them.
        for (const auto& [name, value] : c.env) platform::env_unset(name);
    }
}

// Real repositories made by the installed git; skipped where there is none (the wine run).
class RealGit : public RepoNames {
  protected:
    void SetUp() override {
        RepoNames::SetUp();
        // When git is not on PATH, GTEST_SKIP in SetUp skips the test body.
        git_ = platform::find_program("git");
        if (!git_) GTEST_SKIP() << "no git on PATH";
    }
    // Runs the installed git and fails the test on a spawn error or a non-zero exit, showing git's
    // stderr. A failed ASSERT here returns only from this helper.
    void git(const std::vector<std::string>& args) {
        platform::SpawnSpec spec;
        spec.exe = *git_;
        spec.args = args;
        auto r = testing::run_child(spec, std::nullopt);
        ASSERT_TRUE(r.ok()) << r.error().message;
        ASSERT_EQ(r->exit_code, 0) << r->err;
    }
    std::optional<fs::path> git_;
};

TEST_F(RealGit, RemotesGiveASecondNameOnlyWhenDifferent) {
    const fs::path root = make_dir(tmp() / "proj");
    const std::string r = platform::path_to_utf8(root);
    git({"init", "-q", r});
    fs::current_path(make_dir(root / "sub"));
    EXPECT_EQ(derive_current_repo_names(), Names{"proj"});  // no origin

    git({"-C", r, "remote", "add", "origin", "https://example.com/org/proj.git"});
    // An origin whose last part is also proj adds no second name.
    EXPECT_EQ(derive_current_repo_names(), Names{"proj"});

    git({"-C", r, "remote", "set-url", "origin", "git@example.com:org/other.git"});
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(derive_current_repo_names(), (Names{"proj", "other"}));
}

}  // namespace project_history_test
}  // namespace zarn
