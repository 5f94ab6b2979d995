#include <gtest/gtest.h>

#include "common/home/zarnery.h"
#include "common/live/psyche_context.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/planted.h"
#include "support/test_env.h"

namespace zarn {
namespace {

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
        auto r = platform::run_piped(spec, std::nullopt);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
        if (!r) return {};
        return {r->exit_code, r->out, r->err};
    }
    // PATH holding only the stand-in git.
    void use_fake_git(const std::string& mode) {
        // Absolute as the system sees it: on Windows a folder without a drive is not a PATH entry.
        platform::env_set("PATH", platform::path_to_utf8(fs::absolute(testing::fake_exe("git").parent_path())));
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
    const std::string sections = read_file(ctx_md_path("x")).substr(
        std::string("## Status\nrunning\n\n## Pulse Log (gen2)\npulse one\n").size());
    EXPECT_TRUE(sections.starts_with("\n## Pending Commune (written ")) << sections;
    EXPECT_TRUE(sections.ends_with(")\nsignoff body\n")) << sections;
    EXPECT_NE(sections.find(")\ncommune body\n\n## Pending Signoff (written "), std::string::npos);
    EXPECT_EQ(r.out, "<memformat>\n<m>\r\n</m></memformat>\n\n## Status\nrunning\n\n## Pulse Log (gen2)\n"
                     "pulse one\n" + sections);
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
        EXPECT_EQ(r.err, "zarn: drop file " + platform::path_to_utf8(drop) + " skipped: " +
                             planted.reason + "\n")
            << planted.name;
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
    EXPECT_EQ(read_file(tmp() / "git.log"),
              "--version\ninit\nadd x.md\nlog --oneline --grep=x g1 #\n"
              "commit --allow-empty-message -m x g1 #1\ntag -l x-gen-1\ntag x-gen-1\n");
    // The probe runs where the caller is; every other step in the psyche folder.
    const std::string dir = platform::path_to_utf8(psyche_dir());
    std::string want = platform::path_to_utf8(project_) + "\n";
    for (int i = 0; i < 6; ++i) want += dir + "\n";
    EXPECT_EQ(read_file(tmp() / "git-cwd.log"), want);
}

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

}  // namespace
}  // namespace zarn
