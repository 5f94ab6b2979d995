// A session's transcript: which of its lines pass into an excerpt, the cap, the file the excerpt
// writes and where the transcript is found.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/host/transcript.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/test_env.h"

namespace zarn {
namespace transcript_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr std::int64_t CURSOR = 1713600000;  // 2024-04-20T08:00:00Z

// Builds one user-type transcript line with the given timestamp string and raw JSON content;
// content_json is pasted in unescaped, so it must already be valid JSON.
std::string user_line(const std::string& stamp, const std::string& content_json) {
    return R"({"timestamp":")" + stamp + R"(","type":"user","message":{"role":"user","content":)" +
           content_json + "}}";
}
// Builds the assistant-type counterpart, whose message has no role field.
std::string assistant_line(const std::string& stamp, const std::string& content_json) {
    return R"({"timestamp":")" + stamp + R"(","type":"assistant","message":{"content":)" +
           content_json + "}}";
}
// Builds an assistant line with one text block; `text` goes into a JSON string unescaped.
std::string said(const std::string& stamp, const std::string& text) {
    return assistant_line(stamp, R"([{"type":"text","text":")" + text + R"("}])");
}

// A line is kept only when it is a JSON object with a string timestamp strictly after the cursor's
// second, type exactly "user" or "assistant", and acceptable content. Fractions are dropped before
// comparing, so .999 within the cursor's second is not after it, while .5 one second later is.
// Offsets and a lowercase t and z are honoured.
TEST(TranscriptLine, Table) {
    struct Case {
        std::string line;
        std::int64_t cursor;
        bool kept;
    };
    const std::string after = "2024-04-20T08:00:01Z";
    // For user lines, a string, an object, or an array without tool_result blocks passes. Any
    // tool_result block, a null, bool or number, or missing content fails. Assistant content must
    // be an array of block objects: tool_use fails, while text and thinking pass.
    const std::vector<Case> cases = {
        {"not json", CURSOR, false},
        {"", CURSOR, false},
        {R"({"type":"user","message":{"role":"user","content":"x"}})", CURSOR, false},
        {"[1,2]", CURSOR, false},
        {user_line("2024-04-20T08:00:00Z", R"("x")"), CURSOR, false},  // at the cursor's second
        {user_line(after, R"("hello world")"), CURSOR, true},
        {user_line("2024-04-20T10:00:00.999+02:00", R"("x")"), CURSOR, false},  // fraction dropped
        {user_line("2024-04-20T10:00:01.5+02:00", R"("x")"), CURSOR, true},
        {user_line("2024-04-20T04:00:01-04:00", R"("x")"), CURSOR, true},
        {user_line("2024-04-20t08:00:01z", R"("x")"), CURSOR, true},
        {user_line("yesterday", R"("x")"), -5, false},  // not a time is never the epoch
        {user_line("1970-01-01T00:00:00Z", R"("x")"), -5, true},
        {R"({"timestamp":1713600001,"type":"user","message":{"content":"x"}})", CURSOR, false},
        {user_line(after, R"({"k":1})"), CURSOR, true},
        {user_line(after, "[]"), CURSOR, true},
        {user_line(after, R"([{"type":"text","text":"a"}])"), CURSOR, true},
        {user_line(after, R"([{"type":"tool_result","content":"out"}])"), CURSOR, false},
        {user_line(after, R"([{"type":"text","text":"a"},{"type":"tool_result"}])"), CURSOR, false},
        {user_line(after, "null"), CURSOR, false},
        {user_line(after, "true"), CURSOR, false},
        {user_line(after, "3"), CURSOR, false},
        {R"({"timestamp":"2024-04-20T08:00:01Z","type":"user","message":{"role":"user"}})", CURSOR,
         false},
        {said(after, "a"), CURSOR, true},
        {assistant_line(after, R"([{"type":"thinking","thinking":"hm"}])"), CURSOR, true},
        {assistant_line(after, R"([{"type":"tool_use","name":"Bash","input":{}}])"), CURSOR, false},
        {assistant_line(after, R"("plain text")"), CURSOR, false},
        {assistant_line(after, R"(["text"])"), CURSOR, false},
        {R"({"timestamp":"2024-04-20T08:00:01Z","type":"system","message":{"content":"x"}})",
         CURSOR, false},
        {R"({"timestamp":"2024-04-20T08:00:01Z","type":"User","message":{"content":"x"}})", CURSOR,
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(keep_transcript_line(c.line, c.cursor), c.kept) << c.line;
}

// The fixture paths lie in the test's temporary folder. four_turns gives three kept assistant
// lines and a final tool_use line that the filter drops.
class TranscriptExcerpt : public testing::HomeTest {
  protected:
    fs::path src() const { return tmp() / "t.jsonl"; }
    fs::path dst() const { return tmp() / "excerpt.jsonl"; }
    std::string four_turns() const {
        return said("2024-04-20T08:00:01Z", "first") + "\n" +
               said("2024-04-20T08:00:02Z", "middle") + "\n" +
               said("2024-04-20T08:00:03Z", "last") + "\n" +
               assistant_line("2024-04-20T08:00:04Z",
                              R"([{"type":"tool_use","name":"Bash","input":{}}])") +
               "\n";
    }
};

// The cap counts the bytes of written lines with their line feeds, and lines are dropped from the
// oldest end. The two asserts make a cap of 150 fit the last line alone but not the last two.
TEST_F(TranscriptExcerpt, TheCapKeepsTheNewestLines) {
    write_file(src(), four_turns());
    const std::string last = said("2024-04-20T08:00:03Z", "last");
    ASSERT_LE(last.size() + 1, 150u);
    ASSERT_GT(last.size() + said("2024-04-20T08:00:02Z", "middle").size() + 2, 150u);
    struct Case {
        std::uint64_t cap;
        std::uint64_t lines;
        std::string text;
    };
    const std::vector<Case> cases = {
        {65536, 3,
         said("2024-04-20T08:00:01Z", "first") + "\n" + said("2024-04-20T08:00:02Z", "middle") +
             "\n" + last + "\n"},
        {150, 1, last + "\n"},
        {0, 0, ""},
    };
    // Each case overwrites dst, and tool_use must never appear in it; a cap of 0 still creates the
    // excerpt, empty.
    for (const auto& c : cases) {
        auto r = extract_excerpt(src(), dst(), CURSOR, c.cap);
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(r->lines, c.lines) << c.cap;
        EXPECT_EQ(r->bytes, c.text.size()) << c.cap;
        ASSERT_TRUE(fs::exists(dst()));
        EXPECT_EQ(read_file(dst()), c.text) << c.cap;
        EXPECT_EQ(read_file(dst()).find("tool_use"), std::string::npos);
    }
}

// A missing transcript gives NotFound, and dst is not created.
TEST_F(TranscriptExcerpt, AMissingTranscriptIsNotFoundAndWritesNothing) {
    auto r = extract_excerpt(tmp() / "absent" / "t.jsonl", dst(), CURSOR, 65536);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.kind(), ErrorKind::NotFound);
    EXPECT_FALSE(fs::exists(dst()));
}

// With the cursor past every line, all counts are zero and a stale excerpt is truncated rather
// than left in place.
TEST_F(TranscriptExcerpt, NothingNewStillWritesAnEmptyExcerpt) {
    write_file(src(), four_turns());
    write_file(dst(), "stale lines of an older run\n");
    auto r = extract_excerpt(src(), dst(), CURSOR + 100, 65536);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (ExcerptStats{0, 0, 0}));
    EXPECT_EQ(read_file(dst()), "");
}

// Only the CRLF line, written back with a plain line feed, and the 20000-character line that
// crosses read buffers are kept. The bad-text line, the blank line and the half-written tail are
// all left out, with a skipped count of 1.
TEST_F(TranscriptExcerpt, LineEndsBadTextAndAHalfWrittenLastLine) {
    const std::string a = said("2024-04-20T08:00:01Z", "crlf");
    const std::string big = said("2024-04-20T08:00:02Z", std::string(20000, 'x'));  // spans buffers
    const std::string bad = said("2024-04-20T08:00:03Z", "bad \xff\xfe");
    const std::string half = said("2024-04-20T08:00:04Z", "unfinished").substr(0, 40);
    write_file(src(), a + "\r\n" + big + "\n" + bad + "\n\n" + half);
    auto r = extract_excerpt(src(), dst(), CURSOR, 65536);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->skipped, 1u);
    EXPECT_EQ(r->lines, 2u);
    EXPECT_EQ(read_file(dst()), a + "\n" + big + "\n");

    // A complete last line without its line feed counts.
    const std::string tail = said("2024-04-20T08:00:05Z", "tail");
    // The tail has no line feed but parses whole, so it is kept and written with one.
    write_file(src(), a + "\n" + tail);
    r = extract_excerpt(src(), dst(), CURSOR, 65536);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(read_file(dst()), a + "\n" + tail + "\n");
}

// A line whose length plus its line feed exceeds the cap can never fit. It is passed over alone,
// the lines before and after it are kept, and it is not counted as skipped.
TEST_F(TranscriptExcerpt, ALinePastTheCapIsPassedOverWithoutCostingTheOthers) {
    const std::string before = said("2024-04-20T08:00:01Z", "before");
    const std::string after = said("2024-04-20T08:00:03Z", "after");
    const std::uint64_t cap = 4096;
    struct Case {
        const char* name;
        std::string huge;  // a line that would pass the filter but not the cap
    };
    // said adds 105 bytes around its text, as the assert at the end shows. cap - 105 characters
    // make a 4096-byte line, one past the cap once its line feed is added, and cap - 106 make a
    // line that fills the cap exactly.
    const std::vector<Case> cases = {
        {"far past the cap, spanning many reads",
         said("2024-04-20T08:00:02Z", std::string(3 << 20, 'h'))},
        {"one byte past the cap", said("2024-04-20T08:00:02Z", std::string(cap - 105, 'h'))},
        {"the last line, without its line feed",
         said("2024-04-20T08:00:02Z", std::string(1 << 20, 'h'))},
    };
    for (const auto& c : cases) {
        // The last-line case puts the huge line at the end with no line feed; the other cases put
        // it between before and after, ended with CRLF.
        const bool last = std::string(c.name).starts_with("the last");
        ASSERT_GT(c.huge.size() + 1, cap) << c.name;
        write_file(src(), last ? before + "\n" + after + "\n" + c.huge
                               : before + "\n" + c.huge + "\r\n" + after + "\n");
        auto r = extract_excerpt(src(), dst(), CURSOR, cap);
        ASSERT_TRUE(r.ok()) << r.error().message;
        // Held whole, the line would have pushed out every older line before falling to the cap.
        EXPECT_EQ(read_file(dst()), before + "\n" + after + "\n") << c.name;
        EXPECT_EQ(r->lines, 2u) << c.name;
        EXPECT_EQ(r->skipped, 0u) << c.name;
    }
    // A line just inside the cap is still taken.
    const std::string fits = said("2024-04-20T08:00:02Z", std::string(cap - 106, 'f'));
    ASSERT_EQ(fits.size() + 1, cap);
    write_file(src(), fits + "\n");
    auto r = extract_excerpt(src(), dst(), CURSOR, cap);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(read_file(dst()), fits + "\n");
}

// locate_transcript looks under CLAUDE_CONFIG_DIR/projects for <session>.jsonl in the encoded form
// of the perch's recorded folder, then in the folders above it. It takes the nearest one that
// exists, and falls back to Self's own path when none does.
TEST_F(TranscriptExcerpt, TheTranscriptIsSoughtInSelfsProjectAndTheFoldersAboveItOnly) {
    const fs::path config = tmp() / "claude";
    platform::env_set("CLAUDE_CONFIG_DIR", platform::path_to_utf8(config));
    // The projects lie in the user's home folder.
    platform::env_set(platform::is_windows() ? "USERPROFILE" : "HOME",
                      platform::path_to_utf8(tmp()));
    const fs::path projects = config / "projects";
    // Self's listener runs in a subfolder of the folder its session was started in.
    const fs::path top = tmp() / "proj_a";
    const fs::path self_folder = top / "sub" / "deeper";
    // The record's last field holds the folder the listener runs in, which is where the search
    // starts.
    fs::create_directories(perch_dir("selfa"));
    ASSERT_TRUE(write_info_json(info_file("selfa"),
                                InfoJson::create("selfa", "listen", 1, "u", PerchState::Live,
                                                 std::nullopt, platform::path_to_utf8(self_folder)))
                    .ok());
    const auto in = [&](const fs::path& folder) {
        return projects / encode_project_path(folder) / "sess.jsonl";
    };
    const fs::path own = in(self_folder);

    // Nothing anywhere: Self's own place, which the run reports as missing.
    EXPECT_EQ(locate_transcript("selfa", "sess"), own);
    // Another project's session of that id, and one in a folder below Self's, are not Self's.
    write_file(projects / "-other-project" / "sess.jsonl", "");
    write_file(in(self_folder / "child"), "");
    write_file(in(tmp() / "proj_b"), "");
    EXPECT_EQ(locate_transcript("selfa", "sess"), own);
    // A folder above Self's holds it: the nearest one wins, and Self's own before any.
    write_file(in(top), "");
    EXPECT_EQ(locate_transcript("selfa", "sess"), in(top));
    write_file(in(top / "sub"), "");
    EXPECT_EQ(locate_transcript("selfa", "sess"), in(top / "sub"));
    write_file(own, "");
    EXPECT_EQ(locate_transcript("selfa", "sess"), own);
}

// The climb ends just below the user's home folder: sessions started in the home folder itself,
// its parents, the temporary folder or the root hold other work. A project outside the home
// folder gets no climb at all.
TEST_F(TranscriptExcerpt, TheSearchNeverClimbsToTheHomeFolder) {
    const fs::path config = tmp() / "claude";
    platform::env_set("CLAUDE_CONFIG_DIR", platform::path_to_utf8(config));
    const fs::path projects = config / "projects";
    const fs::path base = tmp() / "w";
    const auto in = [&](const fs::path& folder) {
        return projects / encode_project_path(folder) / "sess.jsonl";
    };
    struct Case {
        std::string name;
        std::optional<std::string> home;  // below `base`; nullopt: no home folder set
        std::string project;              // below `base`
        std::string holder;               // below `base`: the folder whose session has the file
        bool found;
    };
    // Homes written with "x/.." and a trailing separator must be normalised before comparing. "hx"
    // beside "h" shows that the home check compares whole path components, not string prefixes.
    const std::vector<Case> cases = {
        {"the home folder itself", "h", "h/a/b", "h", false},
        {"between home and the project", "h", "h/a/b", "h/a", true},
        {"the project's own folder", "h", "h/a/b", "h/a/b", true},
        {"the home folder's parent", "h", "h/a/b", "", false},
        {"the home folder, written with a trailing separator and dots", "h/x/../", "h/a", "h",
         false},
        {"below a home written with a trailing separator and dots", "h/x/../", "h/a/b", "h/a",
         true},
        {"above it through a home written with dots", "h/x/..", "h/a", "", false},
        {"a project that is the home folder: its own folder", "h", "h", "h", true},
        {"a project that is the home folder: above it", "h", "h", "", false},
        {"a project outside the home folder", "h", "o/a", "o", false},
        {"a project in a folder whose name begins as the home's", "h", "hx/a", "hx", false},
        {"no home folder", std::nullopt, "h/a", "h", false},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Passing an error_code keeps remove_all from throwing when a folder is absent. HOME and
        // USERPROFILE are both unset, so only the case's own home applies.
        fs::remove_all(tmp() / "claude", ec);
        fs::remove_all(perch_dir("selfa"), ec);
        platform::env_unset("USERPROFILE");
        platform::env_unset("HOME");
        if (c.home) {
            platform::env_set(platform::is_windows() ? "USERPROFILE" : "HOME",
                              platform::path_to_utf8(base) + "/" + *c.home);
        }
        const fs::path project = base / platform::u8path(c.project);
        fs::create_directories(perch_dir("selfa"));
        ASSERT_TRUE(write_info_json(info_file("selfa"),
                                    InfoJson::create("selfa", "listen", 1, "u", PerchState::Live,
                                                     std::nullopt, platform::path_to_utf8(project)))
                        .ok());
        // An empty holder stands for `base`, which in the h cases is the home folder's parent.
        const fs::path holder = c.holder.empty() ? base : base / platform::u8path(c.holder);
        write_file(in(holder), "");
        // When the file is not found, the result is the project's own path, the same fallback as
        // in the previous test.
        EXPECT_EQ(locate_transcript("selfa", "sess"), c.found ? in(holder) : in(project)) << c.name;
    }
}

}  // namespace transcript_test
}  // namespace zarn
