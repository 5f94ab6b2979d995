#include <gtest/gtest.h>

#include <future>

#include "common/home/zarnery.h"
#include "common/live/psyche_context.h"
#include "common/process/spawn.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/planted.h"
#include "support/test_env.h"
#include "support/wine_start.h"

namespace zarn {
namespace psyche_memory_e2e_test {

using testing::read_file;
using testing::write_file;
using Lines = std::vector<std::string>;

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

class PsycheMemoryE2e : public testing::HomeTest {
  protected:
    void SetUp() override {
        testing::HomeTest::SetUp();
        project_ = tmp() / "proj";
        fs::create_directories(project_ / ".claude");
    }
    Outcome run_zarn(const Lines& args) {
        platform::SpawnSpec spec;
        spec.exe = testing::zarn_exe();
        spec.args = args;
        spec.cwd = project_;
        auto r = testing::run_child(spec, std::nullopt);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        if (!r) return {};
        return {r->exit_code, r->out, r->err};
    }
    // PATH holding only the stand-in git.
    void use_fake_git(const std::string& mode) {
        // Absolute as the system sees it: on Windows a folder without a drive is not a PATH entry.
        platform::env_set(
            "PATH", platform::path_to_utf8(fs::absolute(testing::fake_exe("git").parent_path())));
        platform::env_set("ZARN_FAKE_GIT_LOG", platform::path_to_utf8(tmp() / "git.log"));
        platform::env_set("ZARN_FAKE_GIT_CWD_LOG", platform::path_to_utf8(tmp() / "git-cwd.log"));
        platform::env_set("ZARN_FAKE_GIT_MODE", mode);
    }
    fs::path project_;
};

TEST_F(PsycheMemoryE2e, DownloadPrintsThePayloadBytesAndFoldsTheDrops) {
    write_file(psyche_dir() / "x-memformat.xml", "<m>\r\n</m>");
    write_file(ctx_md_path("x"), "## Status\nrunning\n\n## Pulse Log (gen2)\npulse one\n");
    write_file(project_ / ".claude" / "x-commune.md", "commune body\n");
    write_file(project_ / ".claude" / "x-signoff.md", "signoff body");
    auto r = run_zarn({"live", "psyche-download", "x"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The written-times are whatever the drop files say; everything else is exact.
    const std::string sections =
        read_file(ctx_md_path("x"))
            .substr(std::string("## Status\nrunning\n\n## Pulse Log (gen2)\npulse one\n").size());
    EXPECT_TRUE(sections.starts_with("\n## Pending Commune (written ")) << sections;
    EXPECT_TRUE(sections.ends_with(")\nsignoff body\n")) << sections;
    EXPECT_NE(sections.find(")\ncommune body\n\n## Pending Signoff (written "), std::string::npos);
    EXPECT_EQ(r.out,
              "<memformat>\n<m>\r\n</m></memformat>\n\n## Status\nrunning\n\n## Pulse Log (gen2)\n"
              "pulse one\n" +
                  sections);
    EXPECT_FALSE(fs::exists(project_ / ".claude" / "x-commune.md"));
    EXPECT_FALSE(fs::exists(project_ / ".claude" / "x-signoff.md"));

    // Folded once: the next download prints the same bytes.
    auto again = run_zarn({"live", "psyche-download", "x"});
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.out, r.out);
}

// A drop file a repository or another user planted is neither printed nor folded into Psyche's
// memory, and stays where it is; one line on standard error says which file and why.
TEST_F(PsycheMemoryE2e, DownloadPassesOverPlantedDropFiles) {
    std::string left_out;
    for (const auto kind : testing::plants(&left_out)) {
        write_file(ctx_md_path("t"), "ctx\n");
        const fs::path drop = project_ / ".claude" / "t-commune.md";
        const auto planted = testing::plant(kind, drop, tmp() / "user");
        auto r = run_zarn({"live", "psyche-download", "t"});
        EXPECT_EQ(r.code, 0) << planted.name << ": " << r.err;
        EXPECT_EQ(r.out, "ctx\n") << planted.name;
        EXPECT_EQ(read_file(ctx_md_path("t")), "ctx\n") << planted.name;
        EXPECT_EQ(r.err, testing::drop_skipped_line(drop, planted)) << planted.name;
        EXPECT_TRUE(testing::still_there(planted, drop)) << planted.name;
    }
    if (!left_out.empty()) GTEST_SKIP() << "the other cases passed; left out: " << left_out;
}

TEST_F(PsycheMemoryE2e, DownloadRefusals) {
    struct Case {
        Lines args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"live", "psyche-download", "nobody"}, "NO-CONTEXT:nobody (no stored context)\n"},
        {{"live", "psyche-download", "--", "-x"}, "NO-CONTEXT:-x (no stored context)\n"},
        {{"live", "psyche-download", "../x"},
         "invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64}\n"},
    };
    for (const auto& c : cases) {
        auto r = run_zarn(c.args);
        EXPECT_EQ(r.code, 1) << c.args.back();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(fs::exists(ctx_md_path("nobody")));
    EXPECT_FALSE(fs::exists(tmp() / "home" / "psyches" / "x.md"));
}

// Without an id the download serves the calling session's own perch.
TEST_F(PsycheMemoryE2e, DownloadWithoutIdTakesTheCallersPerch) {
    platform::env_set("ZARN_SESSION_ID", "0b6f3c1e-2d4a-4e8b-9c7d-5a1f2e3d4c5b");
    auto none = run_zarn({"live", "psyche-download"});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_TRUE(none.err.starts_with("NO_SELF:")) << none.err;

    ASSERT_EQ(run_zarn({"setup", "me"}).code, 0);
    auto empty = run_zarn({"live", "psyche-download"});
    EXPECT_EQ(empty.code, 1);
    EXPECT_EQ(empty.err, "NO-CONTEXT:me (no stored context)\n");
    write_file(ctx_md_path("me"), "mine\n");
    auto mine = run_zarn({"live", "psyche-download"});
    EXPECT_EQ(mine.code, 0) << mine.err;
    EXPECT_EQ(mine.out, "mine\n");
}

TEST_F(PsycheMemoryE2e, AmendRunsGitInThePsycheFolder) {
    write_file(ctx_md_path("x"), "ctx\n");
    use_fake_git("quiet");
    auto r = run_zarn({"live", "amend-signoff", "x", "post", "signoff", "note"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "AMENDED:x\n");
    EXPECT_TRUE(read_file(ctx_md_path("x")).ends_with(")\npost signoff note\n"));
    // Every step names the psyche folder's git folder and work tree and turns off hooks, the
    // file-system monitor and signing; the stand-in answers no name or email, so the fixed
    // identity follows.
    const std::string dir = platform::path_to_utf8(psyche_dir());
    const std::string opts =
        "--git-dir=" + platform::path_to_utf8(psyche_dir() / ".git") + " --work-tree=" + dir +
        " -c core.hooksPath=" + (platform::is_windows() ? "NUL" : "/dev/null") +
        " -c core.fsmonitor=false -c commit.gpgsign=false -c tag.gpgsign=false ";
    const std::string who = opts + "-c user.name=zarn -c user.email=zarn@localhost ";
    EXPECT_EQ(read_file(tmp() / "git.log"), "--version\n" + opts + "init\n" + opts +
                                                "config --get user.name\n" + opts +
                                                "config --get user.email\n" + who + "add x.md\n" +
                                                who + "log --oneline --grep=x g1 #\n" + who +
                                                "commit --allow-empty-message -m x g1 #1\n" + who +
                                                "tag -l x-gen-1\n" + who + "tag x-gen-1\n");
    // The probe runs where the caller is; every other step in the psyche folder.
    std::string want = platform::path_to_utf8(project_) + "\n";
    for (int i = 0; i < 8; ++i) want += dir + "\n";
    EXPECT_EQ(read_file(tmp() / "git-cwd.log"), want);
}

#ifndef _WIN32
// Real git, told by the caller's environment and the user's global configuration to work
// elsewhere: the amend commits Psyche's folder and nothing else, and runs none of the user's hooks.
class PsycheRealGitE2e : public PsycheMemoryE2e {
  protected:
    // git with the test's own environment minus git's variables, in `dir`.
    testing::Ran git(const fs::path& dir, const Lines& args) {
        Lines all = {"-C", platform::path_to_utf8(dir)};
        all.insert(all.end(), args.begin(), args.end());
        return testing::run_program(*git_, all);
    }
    // A repository with one commit and, when asked, work staged but not committed.
    void make_repo(const fs::path& dir, bool staged) {
        fs::create_directories(dir);
        ASSERT_EQ(git(dir, {"init", "-q"}).code, 0);
        write_file(dir / "a.txt", "a\n");
        ASSERT_EQ(git(dir, {"add", "a.txt"}).code, 0);
        ASSERT_EQ(
            git(dir, {"-c", "user.name=u", "-c", "user.email=u@x", "commit", "-q", "-m", "base"})
                .code,
            0);
        if (staged) {
            write_file(dir / "b.txt", "staged work\n");
            ASSERT_EQ(git(dir, {"add", "b.txt"}).code, 0);
        }
    }
    // What a run could change in a user's repository: its commits, tags, index and config.
    std::string snapshot(const fs::path& dir) {
        std::string all;
        for (const Lines& args :
             {Lines{"log", "--all", "--format=%H %s"}, Lines{"tag", "-l"},
              Lines{"diff", "--cached", "--name-only"}, Lines{"config", "--local", "--list"}}) {
            all += git(dir, args).out + "--\n";
        }
        return all;
    }
    std::optional<fs::path> git_;
};

TEST_F(PsycheRealGitE2e, AmendVersionsOnlyThePsycheFolderAndRunsNoHook) {
    git_ = find_program("git");
    if (!git_) GTEST_SKIP() << "no git on PATH";
    platform::env_unset("XDG_CONFIG_HOME");
    platform::env_unset("EMAIL");
    const fs::path outer = tmp() / "outer";
    const fs::path user_repo = tmp() / "user-repo";
    make_repo(outer, true);
    make_repo(user_repo, true);
    // The user's global hooks, each leaving a mark when it runs.
    const fs::path hooks = tmp() / "hooks";
    const fs::path mark = tmp() / "hook-ran";
    for (const char* hook :
         {"pre-commit", "commit-msg", "post-commit", "post-checkout", "reference-transaction"}) {
        write_file(hooks / hook,
                   "#!/bin/sh\necho " + std::string(hook) + " >> '" + mark.string() + "'\n");
        fs::permissions(hooks / hook, fs::perms::owner_all);
    }
    write_file(tmp() / "user" / ".gitconfig", "[core]\n\thooksPath = " + hooks.string() + "\n");
    // Whether this machine's git has an identity outside the throw-away home (a system file).
    const bool own_identity = !git(tmp(), {"config", "--get", "user.name"}).out.empty() &&
                              !git(tmp(), {"config", "--get", "user.email"}).out.empty();

    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> env;
    };
    const std::string repo = user_repo.string();
    const std::vector<Case> cases = {
        {"inside another repository", {}},
        {"git told to work in the user's repository",
         {{"GIT_DIR", repo + "/.git"},
          {"GIT_WORK_TREE", repo},
          {"GIT_INDEX_FILE", repo + "/.git/index"},
          {"git_dir", repo + "/.git"},
          {"GIT_AUTHOR_NAME", "not me"}}},
    };
    for (const auto& c : cases) {
        // Psyche's folder lies inside the outer repository.
        platform::env_set("MIVO_HOME",
                          (outer / ("home-" + std::to_string(&c - cases.data()))).string());
        write_file(ctx_md_path("x"), "ctx\n");
        const std::string outer_before = snapshot(outer);
        const std::string user_before = snapshot(user_repo);
        for (const auto& [name, value] : c.env) platform::env_set(name, value);
        auto r = run_zarn({"live", "amend-signoff", "x", "note"});
        for (const auto& [name, value] : c.env) platform::env_unset(name);
        EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "AMENDED:x\n") << c.name;

        EXPECT_EQ(snapshot(outer), outer_before) << c.name;
        EXPECT_EQ(snapshot(user_repo), user_before) << c.name;
        EXPECT_FALSE(fs::exists(mark)) << c.name << ": " << read_file(mark);
        // Psyche's folder has its own repository with the amended file committed and tagged.
        const fs::path dir = psyche_dir();
        ASSERT_TRUE(fs::is_directory(dir / ".git")) << c.name;
        EXPECT_EQ(git(dir, {"log", "--format=%s"}).out, "x g1 #1\n") << c.name;
        EXPECT_EQ(git(dir, {"tag", "-l"}).out, "x-gen-1\n") << c.name;
        EXPECT_EQ(git(dir, {"ls-files"}).out, "x.md\n") << c.name;
        EXPECT_EQ(git(dir, {"status", "--porcelain", "--", "x.md"}).out, "") << c.name;
        EXPECT_EQ(git(dir, {"rev-parse", "--show-toplevel"}).out, dir.string() + "\n") << c.name;
        if (!own_identity) {
            EXPECT_EQ(git(dir, {"log", "--format=%an <%ae>"}).out, "zarn <zarn@localhost>\n")
                << c.name;
        }
    }
}
#endif

TEST_F(PsycheMemoryE2e, AmendWithABrokenGitSucceedsAndSaysSo) {
    write_file(ctx_md_path("x"), "ctx\n");
    use_fake_git("noversion");
    auto r = run_zarn({"live", "amend-signoff", "x", "note"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "AMENDED:x\n");
    EXPECT_NE(r.err.find("git"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(tmp() / "git.log"), "--version\n");
    EXPECT_FALSE(fs::exists(psyche_dir() / ".git"));
}

TEST_F(PsycheMemoryE2e, AmendRefusals) {
    write_file(ctx_md_path("x"), "ctx\n");
    use_fake_git("quiet");
    struct Case {
        Lines args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"live", "amend-signoff", "x"}, "empty amendment body\n"},
        {{"live", "amend-signoff", "ghost", "note"},
         "NO-CONTEXT:ghost (nothing to amend \xE2\x80\x94 no stored context)\n"},
        {{"live", "amend-signoff", "../x", "note"},
         "invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64}\n"},
    };
    for (const auto& c : cases) {
        auto r = run_zarn(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(read_file(ctx_md_path("x")), "ctx\n");
    EXPECT_FALSE(fs::exists(tmp() / "git.log"));
}

// Separate processes amend the context file, save sections to it and fold drop files into it at
// the same time: every section stands in the file afterwards, once.
TEST_F(PsycheMemoryE2e, ConcurrentAmendsSavesAndDownloadsKeepEverySection) {
    write_file(ctx_md_path("x"), "# baseline\n");
    use_fake_git("noversion");  // no versioning: the writes are what is raced
    constexpr int ROUNDS = 5;
    std::vector<std::string> markers;
    std::vector<std::future<void>> writers;
    for (int w = 0; w < 2; ++w) {
        const fs::path base = tmp() / ("proj-" + std::to_string(w));
        fs::create_directories(base / ".claude");
        for (int i = 0; i < ROUNDS; ++i) {
            for (const std::string kind : {"amend", "saved", "drop"}) {
                markers.push_back(kind + "-" + std::to_string(w) + "-" + std::to_string(i));
            }
        }
        auto rounds = [w, base](const std::string& kind) {
            for (int i = 0; i < ROUNDS; ++i) {
                const std::string marker = kind + "-" + std::to_string(w) + "-" + std::to_string(i);
                platform::SpawnSpec spec;
                spec.exe = testing::zarn_exe();
                spec.cwd = base;
                if (kind == "amend") spec.args = {"live", "amend-signoff", "x", marker};
                if (kind == "saved") spec.args = {"live", "context-save", "x", marker};
                if (kind == "drop") {
                    write_file(base / ".claude" / "x-commune.md", marker + "\n");
                    spec.args = {"live", "psyche-download", "x"};
                }
                auto r = testing::run_child(spec, std::nullopt);
                EXPECT_TRUE(r && r->exit_code == 0) << marker << (r ? r->err : r.error().message);
            }
        };
        for (const std::string kind : {"amend", "saved", "drop"}) {
            writers.push_back(std::async(std::launch::async, rounds, kind));
        }
    }
    for (auto& w : writers) w.get();
    const std::string text = read_file(ctx_md_path("x"));
    EXPECT_TRUE(text.starts_with("# baseline\n")) << text;
    for (const auto& m : markers) {
        // Every marker ends its line in each kind of section.
        const std::string line = m + "\n";
        const auto at = text.find(line);
        ASSERT_NE(at, std::string::npos) << m << " lost:\n" << text;
        EXPECT_EQ(text.find(line, at + 1), std::string::npos) << m << " twice";
    }
}

}  // namespace psyche_memory_e2e_test
}  // namespace zarn
