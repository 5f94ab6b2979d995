#include <gtest/gtest.h>

#include "common/home/zarnery.h"
#include "common/live/psyche_git.h"
#include "platform/fs.h"
#include "support/test_env.h"

namespace zarn {
namespace {

using testing::write_file;
using Args = std::vector<std::string>;

// Records every git run and answers `log` and `tag -l` as told.
struct FakeGit {
    struct Call {
        Args args;
        std::optional<fs::path> cwd;
    };
    std::vector<Call> calls;
    std::optional<GitRun> log_answer = GitRun{0, ""};
    std::optional<GitRun> tag_list_answer = GitRun{0, ""};
    std::optional<GitRun> version_answer = GitRun{0, "git version 2.39.5\n"};

    GitRunner runner() {
        return [this](const Args& args, const std::optional<fs::path>& cwd) -> std::optional<GitRun> {
            calls.push_back({args, cwd});
            if (args[0] == "log") return log_answer;
            if (args[0] == "tag" && args.size() > 1 && args[1] == "-l") return tag_list_answer;
            if (args[0] == "--version") return version_answer;
            return GitRun{0, ""};
        };
    }
    std::vector<Args> arg_lists() const {
        std::vector<Args> all;
        for (const auto& c : calls) all.push_back(c.args);
        return all;
    }
};

class PsycheGit : public testing::HomeTest {};

TEST_F(PsycheGit, ArgumentListsTable) {
    struct Case {
        std::string name;
        std::string id;
        bool dot_git, memformat, log_file;
        std::optional<GitRun> log_answer, tag_list_answer;
        std::vector<Args> want;
    };
    const std::vector<Case> cases = {
        {"fresh folder", "x", false, false, false, GitRun{0, ""}, GitRun{0, ""},
         {{"init"}, {"add", "x.md"}, {"log", "--oneline", "--grep=x g1 #"},
          {"commit", "--allow-empty-message", "-m", "x g1 #1"}, {"tag", "-l", "x-gen-1"},
          {"tag", "x-gen-1"}}},
        {"every file, tag exists", "x", true, true, true, GitRun{0, "abc x g1 #1\ndef x g1 #2\n"},
         GitRun{0, "x-gen-1\n"},
         {{"add", "x.md"}, {"add", "x-memformat.xml"}, {"add", "x.log"},
          {"log", "--oneline", "--grep=x g1 #"}, {"commit", "--allow-empty-message", "-m", "x g1 #3"},
          {"tag", "-l", "x-gen-1"}}},
        // Lines without a final line feed and undecodable bytes still count once each; a blank
        // tag listing counts as no tag.
        {"odd outputs", "x", true, false, true, GitRun{128, "\xff\xfe one\ntwo"}, GitRun{0, " \n"},
         {{"add", "x.md"}, {"add", "x.log"}, {"log", "--oneline", "--grep=x g1 #"},
          {"commit", "--allow-empty-message", "-m", "x g1 #3"}, {"tag", "-l", "x-gen-1"},
          {"tag", "x-gen-1"}}},
        // git that cannot start for the log or the listing: number 1, and the tag is made.
        {"runs that cannot start", "x", true, false, false, std::nullopt, std::nullopt,
         {{"add", "x.md"}, {"log", "--oneline", "--grep=x g1 #"},
          {"commit", "--allow-empty-message", "-m", "x g1 #1"}, {"tag", "-l", "x-gen-1"},
          {"tag", "x-gen-1"}}},
        // A leading "-" would make the file an option; only the file arguments change.
        {"dash id", "-d", true, true, false, GitRun{0, ""}, GitRun{0, ""},
         {{"add", "./-d.md"}, {"add", "./-d-memformat.xml"}, {"log", "--oneline", "--grep=-d g1 #"},
          {"commit", "--allow-empty-message", "-m", "-d g1 #1"}, {"tag", "-l", "-d-gen-1"},
          {"tag", "-d-gen-1"}}},
    };
    for (const auto& c : cases) {
        std::error_code ec;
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
        for (const auto& call : git.calls) EXPECT_EQ(call.cwd, std::optional<fs::path>(dir)) << c.name;
    }
}

TEST_F(PsycheGit, GenerationNamesCommitSearchAndTag) {
    FakeGit git;
    write_file(psyche_dir() / "agent.md", "ctx\n");
    fs::create_directories(psyche_dir() / ".git");
    git_version_psyche_dir("agent", 4294967295u, git.runner());
    const auto lists = git.arg_lists();
    ASSERT_EQ(lists.size(), 5u);
    EXPECT_EQ(lists[1], (Args{"log", "--oneline", "--grep=agent g4294967295 #"}));
    EXPECT_EQ(lists[2].back(), "agent g4294967295 #1");
    EXPECT_EQ(lists[4], (Args{"tag", "agent-gen-4294967295"}));
}

TEST_F(PsycheGit, InvalidIdRunsNothing) {
    FakeGit git;
    for (const std::string id : {"", "../x", "a b"}) git_version_psyche_dir(id, 1, git.runner());
    EXPECT_TRUE(git.calls.empty());
}

TEST_F(PsycheGit, ProbeNeedsAStartAndExitZeroInTheCallersFolder) {
    struct Case {
        std::optional<GitRun> answer;
        bool want;
    };
    for (const auto& c : std::vector<Case>{{GitRun{0, ""}, true}, {GitRun{1, ""}, false},
                                           {GitRun{-1, ""}, false}, {std::nullopt, false}}) {
        FakeGit git;
        git.version_answer = c.answer;
        EXPECT_EQ(git_available(git.runner()), c.want);
        ASSERT_EQ(git.calls.size(), 1u);
        EXPECT_EQ(git.calls[0].args, Args{"--version"});
        EXPECT_EQ(git.calls[0].cwd, std::nullopt);
    }
}

}  // namespace
}  // namespace zarn
