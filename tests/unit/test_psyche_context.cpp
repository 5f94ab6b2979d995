/*
 * Tests the psyche context text. strip_pulse_log cuts the pulse log section out of a context.
 * download_payload and download_payload_for_injection join a memformat block with the stored
 * context. append_pending_sections folds commune and signoff drop files from a project's .claude
 * folder into both the text it is given and the context file, then deletes the folded drops. The
 * PsycheContext fixture moves the current folder into a fresh project and gives every drop a fixed
 * modification time, so each heading's written time is known in advance. Further tests cover
 * invalid ids, failed writes with their warnings, drop files that are not UTF-8, and the written
 * time under fixed time zones.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <ctime>
#ifdef _WIN32
#include <sys/utime.h>
#else
#include <utime.h>
#endif

#include "common/home/zarnery.h"
#include "common/live/psyche_context.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/test_env.h"
#include "util/time.h"

namespace zarn {
namespace psyche_context_test {

using testing::read_file;
using testing::write_file;

// Sets a file's modification time through the system's own call, so the conversion under test
// is checked against something other than itself.
void set_mtime(const fs::path& p, std::int64_t unix_seconds) {
#ifdef _WIN32
    // The 64-bit Windows structure takes the access time and then the modification time; both are
    // set to the same instant.
    struct __utimbuf64 t {
        unix_seconds, unix_seconds
    };
    // A failed ASSERT in this void helper returns only from the helper.
    ASSERT_EQ(_wutime64(p.c_str(), &t), 0);
#else
    // utimbuf also takes the access time and then the modification time; the casts fit the seconds
    // into time_t.
    struct utimbuf t {
        static_cast<time_t>(unix_seconds), static_cast<time_t>(unix_seconds)
    };
    ASSERT_EQ(utime(p.c_str(), &t), 0);
#endif
}

// "YYYY-MM-DDTHH:MM:SS+HH:MM" as the instant it names.
std::int64_t instant_of(const std::string& s) {
    // num reads n digits at a fixed offset. The layout is checked only through its length, which
    // the caller asserts to be 25.
    auto num = [&](std::size_t at, std::size_t n) { return std::stoll(s.substr(at, n)); };
    // days_from_civil counts days from the Unix epoch, so days times 86400 plus the clock fields
    // is the local wall time read as if it were UTC.
    const std::int64_t days = days_from_civil(num(0, 4), static_cast<unsigned>(num(5, 2)),
                                              static_cast<unsigned>(num(8, 2)));
    const std::int64_t local = days * 86400 + num(11, 2) * 3600 + num(14, 2) * 60 + num(17, 2);
    // Subtracting the offset turns wall time into the instant. For example, 13:30 at +05:30 gives
    // an offset of 19800 seconds, and 13:30 minus 5:30 is 08:00 UTC.
    const std::int64_t offset = (num(20, 2) * 3600 + num(23, 2) * 60) * (s[19] == '-' ? -1 : 1);
    return local - offset;
}

constexpr std::int64_t MAY_15_0800_UTC = 1778832000;  // 2026-05-15T08:00:00Z

// download_payload takes no project folder, so these tests run with the current folder inside a
// fresh project that has a .claude folder.
class PsycheContext : public testing::HomeTest {
  protected:
    void SetUp() override {
        testing::HomeTest::SetUp();
        project_ = tmp() / "proj";
        fs::create_directories(project_ / ".claude");
        fs::current_path(project_);
    }
    // Moves out of the project so its folders can be removed after the test.
    void TearDown() override {
        std::error_code ec;
        fs::current_path(fs::temp_directory_path(), ec);
    }
    fs::path drop(const std::string& id, const std::string& kind) {
        // Drop file names have the form <id>-<kind>.md, for example x-commune.md.
        return project_ / ".claude" / (id + "-" + kind + ".md");
    }
    // A drop file written at a known instant; returns the heading time it must get.
    std::string put_drop(const std::string& id, const std::string& kind, const std::string& body) {
        write_file(drop(id, kind), body);
        // Headings show local time, so the expected text comes from rfc3339_local of the same
        // instant that was set on the file.
        set_mtime(drop(id, kind), MAY_15_0800_UTC);
        return rfc3339_local(MAY_15_0800_UTC);
    }
    // Gives the sorted names of everything in psyche_dir, so an empty result shows that nothing
    // was created there.
    std::vector<std::string> psyche_listing() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(psyche_dir())) {
            names.push_back(platform::path_to_utf8(e.path().filename()));
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path project_;
};

TEST(StripPulseLog, Table) {
    struct Case {
        std::string in, want;
    };
    // The cut starts at a line that begins "## Pulse Log (gen" and runs to the end, taking any
    // later section with it. Trailing white space is then trimmed and one newline added, so a text
    // that is only the log becomes a single newline. A heading without "(gen" is left alone.
    const std::vector<Case> cases = {
        {"## Status\nrunning\n", "## Status\nrunning\n"},
        {"## Status\nrunning", "## Status\nrunning"},
        {"", ""},
        {"## Pulse Log (gen1)\npulse\n", "\n"},
        {"## Status\nrunning\n\n## Pulse Log (gen3)\npulse 1\npulse 2\n", "## Status\nrunning\n"},
        {"## Status\nrunning\n## Pulse Log (gen1)\npulse\n", "## Status\nrunning\n"},
        // Trailing white space of every kind goes, U+3000 and CR included; leading stays.
        {"  lead\n\xE3\x80\x80\r\n\t\n## Pulse Log (gen2)", "  lead\n"},
        {"\n## Pending Commune (written t)\nhello\n\n## Pulse Log (gen 5)\nlog content\n",
         "\n## Pending Commune (written t)\nhello\n"},
        {"## Pulse Log (gen 5)\nlog\n\n## Pending Commune (written t)\nhello\n", "\n"},
        // Only at the start of a line, and case counts.
        {"see ## Pulse Log (gen2) here\n", "see ## Pulse Log (gen2) here\n"},
        {"## pulse log (gen2)\nx", "## pulse log (gen2)\nx"},
        {"## Pulse Log (generation)\nx\n", "\n"},
        {"## Pulse Log\nx\n", "## Pulse Log\nx\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_pulse_log(c.in), c.want) << c.in;
}

TEST_F(PsycheContext, PayloadTable) {
    const std::string xml = "<memformat-spec>\n  <k/>\n</memformat-spec>\n";
    const std::string ctx = "## Status\nrunning\n\n## Pulse Log (gen2)\npulse one\npulse two\n";
    struct Case {
        std::string id;
        std::optional<std::string> xml, ctx;
        std::optional<std::string> payload, injected;
    };
    // The xml is wrapped in memformat tags and followed by a blank line. A newline comes after the
    // opening tag, but none is added before the closing tag, as the xmlnolf case shows.
    const std::string block = "<memformat>\n" + xml + "</memformat>\n\n";
    // The plain payload keeps the pulse log, while the injected form strips it, as the "both" case
    // shows. With no files, both forms are nullopt, but an empty context file gives an empty
    // string.
    const std::vector<Case> cases = {
        {"none", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"xmlonly", xml, std::nullopt, block, block},
        {"xmlnolf", std::string("<a/>"), std::nullopt,
         std::string("<memformat>\n<a/></memformat>\n\n"),
         std::string("<memformat>\n<a/></memformat>\n\n")},
        {"ctxonly", std::nullopt, std::string("## Status\nrunning\n"),
         std::string("## Status\nrunning\n"), std::string("## Status\nrunning\n")},
        {"empty", std::nullopt, std::string(""), std::string(""), std::string("")},
        {"both", xml, ctx, block + ctx, block + "## Status\nrunning\n"},
        // Bytes that are not UTF-8 count as no file at all.
        {"badctx", std::nullopt, std::string("\xff\xfe"), std::nullopt, std::nullopt},
        // CRLF stays CRLF: nothing converts line ends.
        {"crlf", std::nullopt, std::string("a\r\nb\r\n"), std::string("a\r\nb\r\n"),
         std::string("a\r\nb\r\n")},
    };
    for (const auto& c : cases) {
        // The files go straight into psyche_dir as <id>-memformat.xml and <id>.md.
        if (c.xml) write_file(psyche_dir() / (c.id + "-memformat.xml"), *c.xml);
        if (c.ctx) write_file(psyche_dir() / (c.id + ".md"), *c.ctx);
        EXPECT_EQ(download_payload(c.id), c.payload) << c.id;
        EXPECT_EQ(download_payload_for_injection(c.id), c.injected) << c.id;
        // A download without drop files never creates a context file.
        EXPECT_EQ(fs::exists(psyche_dir() / (c.id + ".md")), c.ctx.has_value()) << c.id;
    }
}

TEST_F(PsycheContext, InvalidIdsAreAbsentAndTouchNothing) {
    // A drop file named for the invalid id "a b" is present, to show that it is neither read nor
    // removed.
    write_file(project_ / ".claude" / "a b-commune.md", "body\n");
    for (const std::string& id :
         std::vector<std::string>{"", "a b", "../escape", std::string(65, 'a'), "x/y"}) {
        // The rejected ids are an empty one, one with a space, ones with separators and one of 65
        // characters. Each gives no payload of either kind.
        EXPECT_EQ(download_payload(id), std::nullopt) << id;
        EXPECT_EQ(download_payload_for_injection(id), std::nullopt) << id;
        std::string text = "kept";
        // A rejected id returns false and leaves the text exactly as it was given.
        EXPECT_FALSE(append_pending_sections(text, project_, id)) << id;
        EXPECT_EQ(text, "kept");
    }
    EXPECT_TRUE(fs::exists(project_ / ".claude" / "a b-commune.md"));
    EXPECT_TRUE(psyche_listing().empty());
    // The ../escape id must not lead to a file being written under that name.
    EXPECT_FALSE(fs::exists(tmp() / "home" / "psyches" / "escape.md"));
}

TEST_F(PsycheContext, PendingSeams) {
    struct Case {
        std::string text;         // before
        std::string body;         // the commune drop file
        std::string want_prefix;  // the text before the section
        std::string want_body;    // the section's body as it ends the text
    };
    // A newline is added after a text that lacks one, but an empty text gets none; then come a
    // blank line and the heading. A body gets a final newline only when it lacks one, so an empty
    // body becomes a single newline, and trailing blank lines in a body stay.
    const std::vector<Case> cases = {
        {"", "hello world", "", "hello world\n"},
        {"", "hello world\n", "", "hello world\n"},
        {"", "", "", "\n"},
        {"existing\n", "b\n", "existing\n", "b\n"},
        {"existing", "b\n", "existing\n", "b\n"},
        {"<memformat>\nbody\n</memformat>\n\n", "b", "<memformat>\nbody\n</memformat>\n\n", "b\n"},
        {"two\n\n", "b\n\n", "two\n\n", "b\n\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new id for each case keeps each context file separate.
        const std::string id = "seam" + std::to_string(n++);
        const std::string when = put_drop(id, "commune", c.body);
        std::string text = c.text;
        ASSERT_TRUE(append_pending_sections(text, project_, id)) << id;
        const std::string section = "\n## Pending Commune (written " + when + ")\n" + c.want_body;
        EXPECT_EQ(text, c.want_prefix + section) << id;
        // The context file gets the section with nothing in front of it.
        EXPECT_EQ(read_file(ctx_md_path(id)), section) << id;
        // A folded drop is deleted.
        EXPECT_FALSE(fs::exists(drop(id, "commune"))) << id;
    }
}

TEST_F(PsycheContext, BothKindsInOrderAfterExistingContent) {
    write_file(ctx_md_path("x"), "# baseline\nprior state");
    const std::string when = put_drop("x", "signoff", "signoff body\n");
    put_drop("x", "commune", "commune body\n");
    std::string text;
    ASSERT_TRUE(append_pending_sections(text, project_, "x"));
    // Commune comes before signoff even though the signoff drop was written first, and both
    // sections follow whatever the text already held.
    const std::string sections = "\n## Pending Commune (written " + when + ")\ncommune body\n" +
                                 "\n## Pending Signoff (written " + when + ")\nsignoff body\n";
    EXPECT_EQ(text, sections);
    // The stored context has no final newline and none is added; the section's own leading newline
    // separates them.
    EXPECT_EQ(read_file(ctx_md_path("x")), "# baseline\nprior state" + sections);
    EXPECT_FALSE(fs::exists(drop("x", "commune")));
    EXPECT_FALSE(fs::exists(drop("x", "signoff")));

    // Nothing pending any more: false, the text and the file stay.
    std::string again = "existing payload\n";
    // Once the drops are gone, the call returns false and changes nothing. An id with no drops
    // must not create a context file.
    EXPECT_FALSE(append_pending_sections(again, project_, "x"));
    EXPECT_EQ(again, "existing payload\n");
    EXPECT_FALSE(append_pending_sections(again, project_, "nobody"));
    EXPECT_FALSE(fs::exists(ctx_md_path("nobody")));
}

TEST_F(PsycheContext, UnwritableContextKeepsDropsAndWarnsOncePerDrop) {
    // A folder at the context file's path makes the write fail.
    fs::create_directories(ctx_md_path("x"));  // a folder where the file should be
    put_drop("x", "commune", "c\n");
    put_drop("x", "signoff", "s\n");
    std::string text = "<memformat>\nm\n</memformat>\n\n";
    ::testing::internal::CaptureStderr();
    const bool appended = append_pending_sections(text, project_, "x");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // After the failure, the text is left as it was and both drops stay for a later try.
    EXPECT_FALSE(appended);
    EXPECT_EQ(text, "<memformat>\nm\n</memformat>\n\n");
    EXPECT_TRUE(fs::exists(drop("x", "commune")));
    EXPECT_TRUE(fs::exists(drop("x", "signoff")));
    const std::string where = platform::path_to_utf8(ctx_md_path("x"));
    for (const std::string kind : {"commune", "signoff"}) {
        // Each warning has a fixed start naming the kind, the id and the path, then the system's
        // reason, and ends with the retained note. The size check shows the reason is not empty.
        const std::string head = "\x1b[31m\xE2\x9A\xA0 psyche-download: failed to append pending " +
                                 kind + " for x to " + where + ": ";
        const auto at = err.find(head);
        ASSERT_NE(at, std::string::npos) << err;
        const auto end = err.find('\n', at);
        const std::string line = err.substr(at, end - at + 1);
        EXPECT_TRUE(line.ends_with(" (drop file retained for retry)\x1b[0m\n")) << line;
        EXPECT_GT(line.size(),
                  head.size() + std::string(" (drop file retained for retry)\x1b[0m\n").size());
    }
    // Exactly two lines: one warning for each drop and nothing else.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
}

// A drop file that is not UTF-8 stays where it is, and every download names it with the line
// every other refused drop file gets; its sibling of the other kind is still folded in.
TEST_F(PsycheContext, ADropFileThatIsNotUtf8IsNamedAndKept) {
    // Three byte strings that fail UTF-8 checking.
    const std::vector<std::string> bodies = {std::string("\xff\xfe"), "cut \xe2\x82",
                                             "surrogate \xed\xa0\x80"};
    for (const auto& body : bodies) {
        write_file(drop("x", "commune"), body);
        put_drop("x", "signoff", "s\n");
        // The first pass folds the signoff and returns true. The second has nothing valid to fold
        // and returns false. Both passes name the commune file on stderr.
        for (int pass = 0; pass < 2; ++pass) {
            std::string text;
            ::testing::internal::CaptureStderr();
            const bool appended = append_pending_sections(text, project_, "x");
            EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                      "zarn: drop file " + platform::path_to_utf8(drop("x", "commune")) +
                          " skipped: not valid UTF-8\n")
                << body;
            EXPECT_EQ(appended, pass == 0) << body;
            EXPECT_EQ(text.find("## Pending Commune"), std::string::npos) << body;
            // The commune drop's bytes stay exactly as written.
            EXPECT_EQ(read_file(drop("x", "commune")), body);
        }
        EXPECT_FALSE(fs::exists(drop("x", "signoff")));
    }
}

TEST_F(PsycheContext, DownloadFoldsDropsOnceAndTheNextDownloadIsTheSame) {
    write_file(ctx_md_path("x"), "# baseline\n");
    write_file(psyche_dir() / "x-memformat.xml", "<m/>\n");
    const std::string when = put_drop("x", "commune", "pending-body\n");
    // The first download folds the commune into the context file and deletes the drop, so the
    // second reads the same stored context and returns identical text.
    const auto first = download_payload("x");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first,
              "<memformat>\n<m/>\n</memformat>\n\n# baseline\n\n## Pending Commune (written " +
                  when + ")\npending-body\n");
    EXPECT_FALSE(fs::exists(drop("x", "commune")));
    EXPECT_EQ(download_payload("x"), first);

    // Only a drop file, nothing stored: present, and the empty body still counts.
    put_drop("y", "signoff", "");
    const auto only = download_payload("y");
    ASSERT_TRUE(only);
    EXPECT_EQ(*only, "\n## Pending Signoff (written " + when + ")\n\n");
}

TEST_F(PsycheContext, WrittenTimeIsTheDropFilesModificationInstant) {
    for (const std::int64_t t :
         {MAY_15_0800_UTC, std::int64_t{86400 * 365}, std::int64_t{4102444800}}) {
        write_file(drop("x", "commune"), "b");
        set_mtime(drop("x", "commune"), t);
        std::string text;
        ASSERT_TRUE(append_pending_sections(text, project_, "x"));
        // Adding 9 skips "(written ". The text up to the closing parenthesis is the 25-character
        // RFC 3339 time, which instant_of turns back into seconds.
        const auto open = text.find("(written ") + 9;
        const std::string when = text.substr(open, text.find(')', open) - open);
        ASSERT_EQ(when.size(), 25u) << when;
        EXPECT_EQ(instant_of(when), t) << when;
    }
}

// Wine ignores TZ, so the exact local texts are checked on POSIX only.
TEST_F(PsycheContext, WrittenTimeUnderFixedZones) {
    if (platform::is_windows()) GTEST_SKIP() << "wine ignores TZ";
    struct Case {
        std::string tz, want;
    };
    const std::vector<Case> cases = {
        {"UTC0", "2026-05-15T08:00:00+00:00"},
        {"PST8PDT,M3.2.0,M11.1.0", "2026-05-15T01:00:00-07:00"},
        {"<+0530>-5:30", "2026-05-15T13:30:00+05:30"},
    };
    for (const auto& c : cases) {
        platform::env_set("TZ", c.tz);
        // tzset makes the C library read TZ again before times are rendered. The three zones give
        // a zero offset, a negative daylight-saving offset and a half-hour offset.
        tzset();
        put_drop("x", "commune", "b\n");
        std::string text;
        ASSERT_TRUE(append_pending_sections(text, project_, "x"));
        EXPECT_EQ(text, "\n## Pending Commune (written " + c.want + ")\nb\n") << c.tz;
    }
}

TEST(ContextTokens, BothNoContextTokensAreExactAndApart) {
    // The token is spelled with a hyphen, and the underscore spelling must appear nowhere in it.
    EXPECT_EQ(no_context_token("x1"), "NO-CONTEXT:x1 (no stored context)");
    EXPECT_EQ(no_context_token("x1").find("NO_CONTEXT:"), std::string::npos);
    EXPECT_EQ(NO_CONTEXT_PREFIX, "NO-CONTEXT:");
}

}  // namespace psyche_context_test
}  // namespace zarn
