/*
 * Tests fork_files_only, which copies one agent's context file, and its memformat file when the
 * source has one, under a new id in the psyche folder. Each test writes its files under the
 * HomeTest home, runs the fork, then checks the returned flags, the exact error text and a sorted
 * listing of the folder. A refused fork must leave the folder as it was; a failed context copy is
 * an error, while a failed memformat copy only warns on stderr and the fork still succeeds.
 */
#include <gtest/gtest.h>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/live/fork_files.h"
#include "common/live/psyche_context.h"
#include "platform/fs.h"
#include "support/test_env.h"

namespace zarn {
namespace fork_files_test {

using testing::read_file;
using testing::write_file;

// Only the top level is listed, and names are sorted so two listings compare equal whatever order
// the directory iterator yields them in.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(platform::path_to_utf8(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

class ForkFiles : public testing::HomeTest {};

TEST_F(ForkFiles, RefusalsTouchNothing) {
    write_file(ctx_md_path("src6"), "ctx body\n");
    write_file(psyche_dir() / "src6-memformat.xml", "<memformat>x</memformat>");
    write_file(info_file("taken"), "{}");
    fs::create_directories(perch_dir("bare"));  // a folder without a record is no collision
    // Another agent's psyche perch, and a listener perch holding the name a psyche perch needs.
    for (const auto& [id, state] :
         {std::pair{"t-psyche", PerchState::Psyche}, std::pair{"x-psyche", PerchState::Listener}}) {
        fs::create_directories(perch_dir(id));
        ASSERT_TRUE(write_info_json(info_file(id), InfoJson::create(id, "listen", 1, "1-2", state,
                                                                    std::nullopt, std::nullopt)));
    }
    // The tail shared by every invalid-id message; the closing parenthesis ends the reason the
    // message opens.
    const std::string rule = ": must match [A-Za-z0-9_-]{1,64})";
    struct Case {
        std::string src, new_id, want;
    };
    // Each case expects one exact message. The ghost/bare row shows that a perch folder with no
    // record is no collision, so the missing source is reported instead.
    const std::vector<Case> cases = {
        {"../etc/passwd", "n1",
         "INVALID_SRC:../etc/passwd (invalid agent_id '../etc/passwd'" + rule},
        {"", "n1", "INVALID_SRC: (invalid agent_id ''" + rule},
        {"src6", "../escape", "INVALID_NEW_ID:../escape (invalid agent_id '../escape'" + rule},
        {"src6", "src6", "INVALID_FORK:src6 src and new_id must differ"},
        {"ghost", "n1",
         "NO_CONTEXT:ghost (no ghost.md in psyches/tracked/ \xE2\x80\x94 nothing to fork)"},
        {"ghost", "bare",
         "NO_CONTEXT:ghost (no ghost.md in psyches/tracked/ \xE2\x80\x94 nothing to fork)"},
        {"src6", "taken", "COLLISION:taken already has a perch (use a different new_id)"},
        {"src6", "t-psyche", "COLLISION: t-psyche is the psyche perch of agent t"},
        {"src6", "x", "COLLISION: x-psyche is a listener perch, not the psyche perch of agent x"},
        // Both a collision and a missing source: the collision is reported.
        {"ghost", "taken", "COLLISION:taken already has a perch (use a different new_id)"},
    };
    // Taken once, before any case, so every refusal is compared with the same starting folder and
    // a file left by any case fails all later checks too.
    const auto before = listing(psyche_dir());
    for (const auto& c : cases) {
        auto r = fork_files_only(c.src, c.new_id);
        ASSERT_FALSE(r.ok()) << c.src << " " << c.new_id;
        EXPECT_EQ(r.error().message, c.want);
        EXPECT_EQ(listing(psyche_dir()), before) << c.src << " " << c.new_id;
    }
    // The file the ../escape id would name one level above the tracked folder was never made.
    EXPECT_FALSE(fs::exists(tmp() / "home" / "psyches" / "escape.md"));
}

TEST_F(ForkFiles, CopiesBytesAndReplacesWhole) {
    // The CR LF and the three-byte UTF-8 sequence check that the copy is byte for byte, with no
    // line-ending change.
    const std::string ctx = "ctx body\r\n\xE3\x80\x80\n";
    const std::string xml = "<memformat>x</memformat>";
    write_file(ctx_md_path("a"), ctx);
    write_file(psyche_dir() / "a-memformat.xml", xml);
    // If the copy wrote over b.md without cutting it, the tail of these 10000 bytes would remain
    // and the comparison below would fail.
    write_file(ctx_md_path("b"), std::string(10000, 'z'));  // longer than the source
    ::testing::internal::CaptureStderr();
    auto r = fork_files_only("a", "b");
    // A fully successful fork writes nothing to stderr.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(r.ok()) << r.error().message;
    // True because b.md already existed before the fork.
    EXPECT_TRUE(r->replaced_context);
    EXPECT_TRUE(r->copied_memformat);
    EXPECT_EQ(read_file(ctx_md_path("b")), ctx);
    EXPECT_EQ(read_file(psyche_dir() / "b-memformat.xml"), xml);
    EXPECT_EQ(read_file(ctx_md_path("a")), ctx);
    EXPECT_EQ(listing(psyche_dir()),
              (std::vector<std::string>{"a-memformat.xml", "a.md", "b-memformat.xml", "b.md"}));
}

TEST_F(ForkFiles, MemformatOnlyWhenTheSourceHasOne) {
    write_file(ctx_md_path("a"), "ctx\n");
    write_file(psyche_dir() / "old-memformat.xml", "<kept/>");
    // No fresh.md exists yet, so nothing is replaced, and the source has no memformat file to
    // copy.
    auto fresh = fork_files_only("a", "fresh");
    ASSERT_TRUE(fresh.ok());
    EXPECT_FALSE(fresh->replaced_context);
    EXPECT_FALSE(fresh->copied_memformat);
    EXPECT_FALSE(fs::exists(psyche_dir() / "fresh-memformat.xml"));
    // A target's own memformat file stays when the source has none.
    ASSERT_TRUE(fork_files_only("a", "old").ok());
    EXPECT_EQ(read_file(psyche_dir() / "old-memformat.xml"), "<kept/>");
    EXPECT_EQ(read_file(ctx_md_path("old")), "ctx\n");
}

TEST_F(ForkFiles, FailedMemformatCopyWarnsAndSucceeds) {
    write_file(ctx_md_path("a"), "ctx\n");
    write_file(psyche_dir() / "a-memformat.xml", "<m/>");
    // A folder where b's memformat file goes makes that copy fail while the context copy still
    // works.
    fs::create_directories(psyche_dir() / "b-memformat.xml");
    ::testing::internal::CaptureStderr();
    auto r = fork_files_only("a", "b");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->copied_memformat);
    EXPECT_EQ(read_file(ctx_md_path("b")), "ctx\n");
    EXPECT_TRUE(err.starts_with("[fork] memformat copy failed (non-fatal): ")) << err;
    EXPECT_TRUE(err.ends_with("\n"));
    // The warning is one line, and the folder in the way is left untouched.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_TRUE(fs::is_directory(psyche_dir() / "b-memformat.xml"));
}

TEST_F(ForkFiles, FailedContextCopyIsAnError) {
    write_file(ctx_md_path("a"), "ctx\n");
    // A folder where b.md goes makes the context copy fail.
    fs::create_directories(ctx_md_path("b"));
    auto r = fork_files_only("a", "b");
    ASSERT_FALSE(r.ok());
    const std::string head = "COPY_FAILED:" + platform::path_to_utf8(ctx_md_path("a")) + " -> " +
                             platform::path_to_utf8(ctx_md_path("b")) + " (";
    EXPECT_TRUE(r.error().message.starts_with(head)) << r.error().message;
    EXPECT_TRUE(r.error().message.ends_with(")"));
    // No memformat files appear because a has none, and b.md is still the folder made above.
    EXPECT_EQ(listing(psyche_dir()), (std::vector<std::string>{"a.md", "b.md"}));
}

// The two no-context tokens are matched apart by callers: hyphen for the context commands,
// underscore for fork.
TEST_F(ForkFiles, BothNoContextTokens) {
    EXPECT_EQ(no_context_token("x"), "NO-CONTEXT:x (no stored context)");
    auto r = fork_files_only("x", "y");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message,
              "NO_CONTEXT:x (no x.md in psyches/tracked/ \xE2\x80\x94 nothing to fork)");
    // Neither token's text appears in the other's message, so a caller matching one never catches
    // the other.
    EXPECT_EQ(no_context_token("x").find("NO_CONTEXT:"), std::string::npos);
    EXPECT_EQ(r.error().message.find("NO-CONTEXT:"), std::string::npos);
}

}  // namespace fork_files_test
}  // namespace zarn
