#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "support/test_env.h"
#include "zarn/poll_helpers.h"
#include "zarn/pulses.h"

namespace zarn {
namespace {

using testing::TempDir;
using testing::write_file;
using namespace std::chrono;

TEST(ScanDropFiles, FindsWhatExistsCommuneFirst) {
    struct Case {
        bool commune, signoff;
        std::vector<std::string> kinds;
    };
    const std::vector<Case> cases = {
        {false, false, {}},
        {true, false, {"commune"}},
        {false, true, {"signoff"}},
        {true, true, {"commune", "signoff"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.commune) write_file(dir.path() / ".claude" / "alpha-commune.md", "c");
        if (c.signoff) write_file(dir.path() / ".claude" / "alpha-signoff.md", "s");
        // Another agent's drop file is never reported.
        write_file(dir.path() / ".claude" / "beta-commune.md", "b");
        const auto found = scan_drop_files(dir.path(), "alpha");
        ASSERT_EQ(found.size(), c.kinds.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].kind, c.kinds[i]);
            const std::string name = "alpha-" + c.kinds[i] + ".md";
            EXPECT_EQ(found[i].path.substr(found[i].path.size() - name.size()), name);
            EXPECT_EQ(found[i].path.find('\\'), std::string::npos);
            EXPECT_EQ(found[i].path.rfind("//?/", 0), std::string::npos);
            EXPECT_TRUE(std::filesystem::exists(platform::u8path(found[i].path)));
        }
    }
}

TEST(ScanDropFiles, NoClaudeFolderMeansNothing) {
    TempDir dir;
    EXPECT_TRUE(scan_drop_files(dir.path(), "alpha").empty());
    EXPECT_TRUE(scan_drop_files(dir.path() / "missing", "alpha").empty());
}

TEST(LoopDeadline, DueAlarmBeatsTheInterval) {
    const auto before = steady_clock::now();
    const std::int64_t now = now_secs();
    struct Case {
        std::uint64_t interval_ms;
        std::optional<std::int64_t> next;
        milliseconds lo, hi;  // where the deadline lies, measured from `before`
    };
    const std::vector<Case> cases = {
        {500, now + 2, milliseconds(300), milliseconds(700)},
        {5000, now, milliseconds(-100), milliseconds(500)},
        {5000, now - 100, milliseconds(-100), milliseconds(500)},  // a past epoch: at once
        {1000, std::nullopt, milliseconds(800), milliseconds(1200)},
        {60000, now + 3, milliseconds(1800), milliseconds(3300)},
    };
    for (const auto& c : cases) {
        const auto d = compute_loop_deadline(c.interval_ms, c.next) - before;
        EXPECT_GE(d, c.lo) << c.interval_ms;
        EXPECT_LE(d, c.hi) << c.interval_ms;
    }
}

TEST(LoopDeadline, HugeValuesSaturate) {
    const auto now = steady_clock::now();
    const auto far = compute_loop_deadline(UINT64_MAX, std::nullopt);
    EXPECT_GT(far, now + hours(24 * 365));  // not wrapped into the past
    const auto far2 = compute_loop_deadline(UINT64_MAX, INT64_MAX);
    EXPECT_GT(far2, now + hours(24 * 365));
}

TEST(ArgvRewrite, NeverCarriesOneOffOptions) {
    using V = std::vector<std::string>;
    EXPECT_EQ(argv_rewrite("alpha", true, false), (V{"poll", "alpha", "listen", "--live"}));
    EXPECT_EQ(argv_rewrite("alpha-psyche", false, true),
              (V{"poll", "alpha-psyche", "listen", "--psyche"}));
    EXPECT_EQ(argv_rewrite("scratch", false, false), (V{"poll", "scratch", "listen"}));
    EXPECT_EQ(argv_rewrite("alpha", true, true), (V{"poll", "alpha", "listen", "--psyche"}));
}

TEST(HandoffChild, PresenceAloneCounts) {
    testing::clean_environment();
    EXPECT_FALSE(is_handoff_child());
    platform::env_set("ZARN_HANDOFF_CHILD", "");
    EXPECT_TRUE(is_handoff_child());
    platform::env_set("ZARN_HANDOFF_CHILD", "1");
    EXPECT_TRUE(is_handoff_child());
}

TEST(DeliveredLine, FrameAndSpoolTextGiveTheSameLine) {
    struct Case {
        std::string from, body, line;
    };
    const std::vector<Case> cases = {
        {"alpha", "hi", R"(<EVENT type="msg" from="alpha">hi</EVENT>)"},
        {"", "a<b\nsecond", R"(<EVENT type="msg" from="">a&lt;b<br>second</EVENT>)"},
        {"alpha", "", R"(<EVENT type="msg" from="alpha"></EVENT>)"},
        {"bob", "line\n", R"(<EVENT type="msg" from="bob">line<br></EVENT>)"},
        {"bob", R"(<EVENT type="init_signoff" timestamp="t">Signoff initiated by Self</EVENT>)",
         R"(<EVENT type="init_signoff" timestamp="t">Signoff initiated by Self</EVENT>)"},
        {"", "__REPLY_TO__ is just text", R"(<EVENT type="msg" from="">__REPLY_TO__ is just text</EVENT>)"},
    };
    for (const auto& c : cases) {
        // As the frame writer and the spool drain compose them.
        const std::string frame = (c.from.empty() ? "" : "__REPLY_TO__:" + c.from + "\n") + c.body + "\n";
        const std::string row = (c.from.empty() ? "" : "__REPLY_TO__:" + c.from + "\n") + c.body;
        const auto a = split_delivered_text(strip_frame_newline(frame));
        const auto b = split_delivered_text(row);
        EXPECT_EQ(a.from, c.from);
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(event_line_for(a), c.line);
        EXPECT_EQ(event_line_for(b), c.line);
    }
}

}  // namespace
}  // namespace zarn
