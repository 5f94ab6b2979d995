/*
 * Tests the routine that commits a psyche folder's files into that folder's own git repository,
 * one numbered commit per run within a generation, and tags the generation's first commit. Most
 * tests pass a FakeGit runner. It records each argument list and working folder and returns set
 * answers for log, tag listing, version and identity lookups. The tests then compare the recorded
 * commands after command_of strips the leading options. The PsycheRealGit fixture runs the
 * installed git against the test home instead. Other tests cover the shared option prefix, the
 * fixed-identity fallback, filtering of git environment variables, invalid ids and the
 * availability probe.
 */
#include <gtest/gtest.h>

#include "common/home/zarnery.h"
#include "common/live/psyche_context.h"
#include "common/live/psyche_git.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/test_env.h"

namespace zarn {
namespace psyche_git_test {

using testing::write_file;
using Args = std::vector<std::string>;

// The git command of a run: what follows the options before it (`--git-dir=`, `--work-tree=`
// and each `-c` with its value).
Args command_of(const Args& args) {
    // Walks past the leading options. "-c" takes itself and its value, so i moves by 2. For
    // {"--git-dir=a", "-c", "k=v", "add", "x.md"} the loop stops at i=3 and returns {"add",
    // "x.md"}.
    std::size_t i = 0;
    while (i < args.size()) {
        if (args[i] == "-c") {
            i += 2;
        } else if (args[i].starts_with("--git-dir=") || args[i].starts_with("--work-tree=")) {
            ++i;
        } else {
            break;
        }
    }
    // The min keeps the start offset within the list when a trailing "-c" with no value pushes i
    // past the size. A list made only of options yields an empty command.
    return Args(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
}

// Records every git run and answers `log`, `tag -l` and `config --get` as told.
struct FakeGit {
    // One recorded run: the full argument list and the folder it was asked to run in, which is
    // nullopt when the caller named none.
    struct Call {
        Args args;
        std::optional<fs::path> cwd;
    };
    std::vector<Call> calls;
    // The defaults mean empty log and tag listings, a successful version probe, and exit 1 for
    // both identity lookups, which stands for git with no name or email set. Setting an answer to
    // nullopt stands for git that could not start.
    std::optional<GitRun> log_answer = GitRun{0, ""};
    std::optional<GitRun> tag_list_answer = GitRun{0, ""};
    std::optional<GitRun> version_answer = GitRun{0, "git version 2.39.5\n"};
    std::optional<GitRun> name_answer = GitRun{1, ""};
    std::optional<GitRun> email_answer = GitRun{1, ""};

    // The lambda captures this, so the FakeGit must outlive every call of the runner it hands out.
    GitRunner runner() {
        return
            [this](const Args& args, const std::optional<fs::path>& cwd) -> std::optional<GitRun> {
                calls.push_back({args, cwd});
                const Args command = command_of(args);
                // A run with nothing after the options succeeds with empty output. So does any
                // command not matched below, such as init, add, commit and plain tag.
                if (command.empty()) return GitRun{0, ""};
                if (command[0] == "log") return log_answer;
                // Only the listing form "tag -l ..." gets tag_list_answer. "tag <name>", which
                // creates the tag, falls through to plain success.
                if (command[0] == "tag" && command.size() > 1 && command[1] == "-l")
                    return tag_list_answer;
                if (command[0] == "--version") return version_answer;
                if (command == Args{"config", "--get", "user.name"}) return name_answer;
                if (command == Args{"config", "--get", "user.email"}) return email_answer;
                return GitRun{0, ""};
            };
    }
    // The commands without their options.
    std::vector<Args> arg_lists() const {
        std::vector<Args> all;
        for (const auto& c : calls) all.push_back(command_of(c.args));
        return all;
    }
    // The options of the commit run.
    Args commit_options() const {
        // Cuts the command's length off the end of the first commit run. With 10 shared options, 4
        // identity arguments and the 4-word commit command, the first 14 arguments are returned.
        // Returns empty when no commit ran.
        for (const auto& c : calls) {
            const Args command = command_of(c.args);
            if (!command.empty() && command[0] == "commit") {
                return Args(c.args.begin(),
                            c.args.end() - static_cast<std::ptrdiff_t>(command.size()));
            }
        }
        return {};
    }
};

class PsycheGit : public testing::HomeTest {};

TEST_F(PsycheGit, ArgumentListsTable) {
    // dot_git, memformat and log_file say which of .git, <id>-memformat.xml and <id>.log exist
    // before the run. want lists the expected commands with their options stripped.
    struct Case {
        std::string name;
        std::string id;
        bool dot_git, memformat, log_file;
        std::optional<GitRun> log_answer, tag_list_answer;
        std::vector<Args> want;
    };
    // With no .git, init runs first. Each line of log output adds one to the commit number, so two
    // lines give #3. A listing that names the tag skips the tag command. The log's exit code is
    // not consulted: exit 128 with two lines still yields #3.
    const std::vector<Case> cases = {
        {"fresh folder",
         "x",
         false,
         false,
         false,
         GitRun{0, ""},
         GitRun{0, ""},
         {{"init"},
          {"config", "--get", "user.name"},
          {"config", "--get", "user.email"},
          {"add", "x.md"},
          {"log", "--oneline", "--grep=x g1 #"},
          {"commit", "--allow-empty-message", "-m", "x g1 #1"},
          {"tag", "-l", "x-gen-1"},
          {"tag", "x-gen-1"}}},
        {"every file, tag exists",
         "x",
         true,
         true,
         true,
         GitRun{0, "abc x g1 #1\ndef x g1 #2\n"},
         GitRun{0, "x-gen-1\n"},
         {{"config", "--get", "user.name"},
          {"config", "--get", "user.email"},
          {"add", "x.md"},
          {"add", "x-memformat.xml"},
          {"add", "x.log"},
          {"log", "--oneline", "--grep=x g1 #"},
          {"commit", "--allow-empty-message", "-m", "x g1 #3"},
          {"tag", "-l", "x-gen-1"}}},
        // Lines without a final line feed and undecodable bytes still count once each; a blank
        // tag listing counts as no tag.
        {"odd outputs",
         "x",
         true,
         false,
         true,
         GitRun{128, "\xff\xfe one\ntwo"},
         GitRun{0, " \n"},
         {{"config", "--get", "user.name"},
          {"config", "--get", "user.email"},
          {"add", "x.md"},
          {"add", "x.log"},
          {"log", "--oneline", "--grep=x g1 #"},
          {"commit", "--allow-empty-message", "-m", "x g1 #3"},
          {"tag", "-l", "x-gen-1"},
          {"tag", "x-gen-1"}}},
        // git that cannot start for the log or the listing: number 1, and the tag is made.
        {"runs that cannot start",
         "x",
         true,
         false,
         false,
         std::nullopt,
         std::nullopt,
         {{"config", "--get", "user.name"},
          {"config", "--get", "user.email"},
          {"add", "x.md"},
          {"log", "--oneline", "--grep=x g1 #"},
          {"commit", "--allow-empty-message", "-m", "x g1 #1"},
          {"tag", "-l", "x-gen-1"},
          {"tag", "x-gen-1"}}},
    };
    // Each case starts from an emptied psyche folder, so files written for one case are not added
    // in the next.
    for (const auto& c : cases) {
        std::error_code ec;
        // The error_code overload keeps a missing folder on the first pass from throwing.
        fs::remove_all(psyche_dir(), ec);
        const fs::path dir = psyche_dir();
        if (c.dot_git) fs::create_directories(dir / ".git");
        write_file(dir / (c.id + ".md"), "ctx\n");
        if (c.memformat) write_file(dir / (c.id + "-memformat.xml"), "<m/>");
        if (c.log_file) write_file(dir / (c.id + ".log"), "log\n");
        FakeGit git;
        git.log_answer = c.log_answer;
        git.tag_list_answer = c.tag_list_answer;
        git_version_psyche_dir(c.id, 1, git.runner());
        EXPECT_EQ(git.arg_lists(), c.want) << c.name;
        // Every run, init included, must be asked to run in the psyche folder itself.
        for (const auto& call : git.calls)
            EXPECT_EQ(call.cwd, std::optional<fs::path>(dir)) << c.name;
    }
}

// Uses the largest 32-bit unsigned generation, which must appear in full in the search pattern,
// the subject and the tag name.
TEST_F(PsycheGit, GenerationNamesCommitSearchAndTag) {
    FakeGit git;
    write_file(psyche_dir() / "agent.md", "ctx\n");
    fs::create_directories(psyche_dir() / ".git");
    git_version_psyche_dir("agent", 4294967295u, git.runner());
    const auto lists = git.arg_lists();
    // With .git present there is no init, leaving seven runs. Index 3 is the log search, 4 the
    // commit and 6 the tag creation.
    ASSERT_EQ(lists.size(), 7u);
    EXPECT_EQ(lists[3], (Args{"log", "--oneline", "--grep=agent g4294967295 #"}));
    EXPECT_EQ(lists[4].back(), "agent g4294967295 #1");
    EXPECT_EQ(lists[6], (Args{"tag", "agent-gen-4294967295"}));
}

// Every run names the psyche folder's own git folder and work tree and turns off the user's hooks,
// file-system monitor and signing; the runs after the identity check add the fixed identity where
// git has none.
TEST_F(PsycheGit, EveryRunNamesThePsycheFolderAndTurnsOffHooksAndSigning) {
    const fs::path dir = psyche_dir();
    write_file(dir / "x.md", "ctx\n");
    FakeGit git;
    git_version_psyche_dir("x", 1, git.runner());
    // The hooks path points at the platform's null device, so no hook script is found there.
    const Args options = {
        "--git-dir=" + platform::path_to_utf8(dir / ".git"),
        "--work-tree=" + platform::path_to_utf8(dir),
        "-c",
        platform::is_windows() ? "core.hooksPath=NUL" : "core.hooksPath=/dev/null",
        "-c",
        "core.fsmonitor=false",
        "-c",
        "commit.gpgsign=false",
        "-c",
        "tag.gpgsign=false"};
    EXPECT_EQ(psyche_git_options(dir), options);
    // No .git exists here, so init plus the seven runs of a tagged first commit make 8.
    ASSERT_EQ(git.calls.size(), 8u);
    for (std::size_t i = 0; i < git.calls.size(); ++i) {
        const Args& args = git.calls[i].args;
        ASSERT_GE(args.size(), options.size());
        EXPECT_EQ(Args(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(options.size())),
                  options)
            << i;
        // init and the two questions about the identity go without one; every later run has it.
        const Args rest(args.begin() + static_cast<std::ptrdiff_t>(options.size()), args.end());
        // The fake's default exit 1 for both lookups means every run from the first add on carries
        // both fixed-identity overrides right after the shared options.
        if (i >= 3) {
            EXPECT_EQ(Args(rest.begin(), rest.begin() + 4),
                      (Args{"-c", "user.name=zarn", "-c", "user.email=zarn@localhost"}))
                << i;
        } else {
            // For init and the two lookups, nothing may sit between the shared options and the
            // command.
            EXPECT_EQ(rest, command_of(args)) << i;
        }
    }
}

// Each case sets the two config answers and EMAIL. It then checks that the commit run's options
// are the shared prefix plus only the overrides for what git lacks.
TEST_F(PsycheGit, FixedIdentityOnlyWhereGitHasNone) {
    struct Case {
        std::string name;
        std::optional<GitRun> name_answer, email_answer;
        std::optional<std::string> email_env;
        Args identity;
    };
    // A non-empty EMAIL variable counts as a configured email, so only the name is overridden. An
    // empty EMAIL does not count.
    const std::vector<Case> cases = {
        {"both configured", GitRun{0, "Ann\n"}, GitRun{0, "ann@x\n"}, std::nullopt, {}},
        {"neither",
         GitRun{1, ""},
         GitRun{1, ""},
         std::nullopt,
         {"-c", "user.name=zarn", "-c", "user.email=zarn@localhost"}},
        {"name only",
         GitRun{0, "Ann\n"},
         GitRun{1, ""},
         std::nullopt,
         {"-c", "user.email=zarn@localhost"}},
        {"blank values count as none",
         GitRun{0, " \n"},
         GitRun{0, "\n"},
         std::nullopt,
         {"-c", "user.name=zarn", "-c", "user.email=zarn@localhost"}},
        {"git that cannot answer",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"-c", "user.name=zarn", "-c", "user.email=zarn@localhost"}},
        {"email from EMAIL", GitRun{1, ""}, GitRun{1, ""}, "ann@x", {"-c", "user.name=zarn"}},
        {"empty EMAIL counts as none",
         GitRun{0, "Ann\n"},
         GitRun{1, ""},
         "",
         {"-c", "user.email=zarn@localhost"}},
    };
    const fs::path dir = psyche_dir();
    write_file(dir / "x.md", "ctx\n");
    fs::create_directories(dir / ".git");
    // Computed once, since the folder stays the same across cases. The .git folder exists, so no
    // case runs init.
    Args options = psyche_git_options(dir);
    for (const auto& c : cases) {
        // EMAIL is set or unset on every pass, so one case's value never carries into the next.
        if (c.email_env) {
            platform::env_set("EMAIL", *c.email_env);
        } else {
            platform::env_unset("EMAIL");
        }
        FakeGit git;
        git.name_answer = c.name_answer;
        git.email_answer = c.email_answer;
        git_version_psyche_dir("x", 1, git.runner());
        Args want = options;
        want.insert(want.end(), c.identity.begin(), c.identity.end());
        EXPECT_EQ(git.commit_options(), want) << c.name;
    }
}

// git's own variables never reach the child, whatever their letter case; names that only look
// alike stay.
TEST(PsycheGitEnv, GitVariablesAreLeftOut) {
    // A name is dropped when it begins with "GIT_" in any letter case, "GIT_" alone included.
    // "GIT", "GITHUB_TOKEN" and "MY_GIT_DIR" are kept, and the kept pairs stay in their order.
    const EnvPairs env = {{"PATH", "/bin"},
                          {"GIT_DIR", "/u/.git"},
                          {"git_work_tree", "/u"},
                          {"Git_Index_File", "i"},
                          {"GIT_", "x"},
                          {"GITHUB_TOKEN", "t"},
                          {"GIT", "g"},
                          {"MY_GIT_DIR", "m"},
                          {"HOME", "/h"}};
    EXPECT_EQ(without_git_variables(env), (EnvPairs{{"PATH", "/bin"},
                                                    {"GITHUB_TOKEN", "t"},
                                                    {"GIT", "g"},
                                                    {"MY_GIT_DIR", "m"},
                                                    {"HOME", "/h"}}));
}

// The installed git (none under wine), with the user's configuration in the test's home.
class PsycheRealGit : public PsycheGit {
  protected:
    // Skips the test when no git can be started. XDG_CONFIG_HOME is unset so that git's user
    // configuration comes from the test home. EMAIL is unset so the identity fallback applies.
    void SetUp() override {
        PsycheGit::SetUp();
        if (!git_available()) GTEST_SKIP() << "no git installed";
        platform::env_unset("XDG_CONFIG_HOME");
        platform::env_unset("EMAIL");
    }
    // What git says about the psyche folder's repository.
    std::string git_out(const Args& args) {
        // Passes only --git-dir, without the shared options that switch off hooks and the monitor.
        // This is why these questions do start the monitor.
        Args all = {"--git-dir=" + platform::path_to_utf8(psyche_dir() / ".git")};
        all.insert(all.end(), args.begin(), args.end());
        const auto r = run_git(all, psyche_dir());
        EXPECT_TRUE(r.has_value());
        // Returns an empty string when git could not start, after the failed expectation is
        // recorded.
        return r ? r->out : "";
    }
};

// Each id gets its generation's tag on the generation's first commit, an id that begins with '-'
// too; a second commit of the generation finds the tag and leaves it where it is. The user's
// file-system monitor, which git would start on every add and commit, never runs.
TEST_F(PsycheRealGit, EveryIdGetsItsTagAndTheUsersMonitorNeverRuns) {
    const fs::path mark = tmp() / "monitor-ran";
    const fs::path monitor = tmp() / "monitor.sh";
    // The script appends to the mark file each time it runs. The .gitconfig below points
    // core.fsmonitor at it.
    write_file(monitor, "#!/bin/sh\necho ran >> '" + platform::path_to_utf8(mark) + "'\n");
    // owner_all makes the script executable so git could start it.
    fs::permissions(monitor, fs::perms::owner_all);
    write_file(tmp() / "user" / ".gitconfig",
               "[core]\n\tfsmonitor = " + platform::path_to_utf8(monitor) + "\n");
    struct Case {
        std::string id, tag;
    };
    // Ids that begin with '-' get tag names prefixed with "agent.", so the tag never begins with
    // '-'. The id "x" keeps the plain form.
    const std::vector<Case> cases = {
        {"x", "x-gen-1"}, {"-d", "agent.-d-gen-1"}, {"--help", "agent.--help-gen-1"}};
    // Two commits per id in generation 1: the first gets #1 and the tag, and the second gets #2
    // and finds the tag already listed.
    for (const auto& c : cases) {
        write_file(ctx_md_path(c.id), "first\n");
        git_version_psyche_dir(c.id, 1);
        write_file(ctx_md_path(c.id), "second\n");
        git_version_psyche_dir(c.id, 1);
    }
    // Looked at before the test's own questions to git below, which do start the monitor.
    EXPECT_FALSE(fs::exists(mark)) << testing::read_file(mark);
    for (const auto& c : cases) {
        // The tag must still point at the #1 commit, while the newest subject matching the search
        // is #2.
        EXPECT_EQ(git_out({"log", "-n", "1", "--format=%s", c.tag}), c.id + " g1 #1\n") << c.id;
        EXPECT_EQ(git_out({"log", "-n", "1", "--format=%s", "--grep=" + c.id + " g1 #"}),
                  c.id + " g1 #2\n")
            << c.id;
    }
    // Both listings come sorted, and only the three ids' .md files are tracked.
    EXPECT_EQ(git_out({"tag", "-l"}), "agent.--help-gen-1\nagent.-d-gen-1\nx-gen-1\n");
    EXPECT_EQ(git_out({"ls-files"}), "--help.md\n-d.md\nx.md\n");
}

TEST_F(PsycheGit, InvalidIdRunsNothing) {
    FakeGit git;
    // An empty id, one with "..", and one with a space are all refused before any git run.
    for (const std::string id : {"", "../x", "a b"}) git_version_psyche_dir(id, 1, git.runner());
    EXPECT_TRUE(git.calls.empty());
}

TEST_F(PsycheGit, ProbeNeedsAStartAndExitZeroInTheCallersFolder) {
    struct Case {
        std::optional<GitRun> answer;
        bool want;
    };
    // Only exit 0 counts as available. Exit 1, a negative code and a failed start all give false.
    // Each probe is a single "--version" run with no working folder.
    for (const auto& c : std::vector<Case>{{GitRun{0, ""}, true},
                                           {GitRun{1, ""}, false},
                                           {GitRun{-1, ""}, false},
                                           {std::nullopt, false}}) {
        FakeGit git;
        git.version_answer = c.answer;
        EXPECT_EQ(git_available(git.runner()), c.want);
        ASSERT_EQ(git.calls.size(), 1u);
        EXPECT_EQ(git.calls[0].args, Args{"--version"});
        EXPECT_EQ(git.calls[0].cwd, std::nullopt);
    }
}

}  // namespace psyche_git_test
}  // namespace zarn
