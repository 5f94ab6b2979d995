/*
 * Unit tests for the poll command's helpers, each calling one helper directly with a table of
 * cases or a few files set up on disk. The drop-file tests build a project folder with a .claude
 * subfolder and check which of the agent's commune and signoff files scan_drop_files reports, and
 * under which path. DropAnnouncerTest runs DropAnnouncer against a home set up by HomeTest and
 * counts the rows it spools. The rest pin down pure decisions: the loop deadline, the rewritten
 * command line, the handoff choice, the session id, the parent named by the wrapper and the event
 * line built from a message.
 */
#include <gtest/gtest.h>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/messaging/drop_files.h"
#include "common/messaging/event.h"
#include "common/messaging/listener.h"
#include "common/messaging/pulses.h"
#include "common/messaging/spool.h"
#include "common/session/perch_common.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/planted.h"
#include "support/test_env.h"
#include "support/wine_start.h"
#include "zarn/poll_helpers.h"

namespace zarn {
namespace poll_helpers_test {

using testing::TempDir;
namespace fs = std::filesystem;
using testing::write_file;
using namespace std::chrono;

// Each case writes some of the agent's two drop files, and its kinds list fixes both the count and
// the order of what is reported, with commune before signoff when both exist.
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
        // Each case gets a fresh TempDir so that files written for one case never show up in the
        // next.
        TempDir dir;
        if (c.commune) write_file(dir.path() / ".claude" / "alpha-commune.md", "c");
        if (c.signoff) write_file(dir.path() / ".claude" / "alpha-signoff.md", "s");
        // Another agent's drop file is never reported.
        write_file(dir.path() / ".claude" / "beta-commune.md", "b");
        const auto found = scan_drop_files(dir.path(), "alpha");
        ASSERT_EQ(found.size(), c.kinds.size());
        // Each reported path must end in the agent's own file name, contain no backslash, not
        // start with //?/ and name a file that exists.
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

// The wrapper reads and then deletes what it is handed: a link would hand it another file, and
// a path resolved through links would make it delete the file behind the link.
TEST(ScanDropFiles, OnlyRegularFilesByTheirOwnPath) {
    if (platform::is_windows()) GTEST_SKIP() << "symbolic links need extra rights on Windows";
    TempDir dir;
    const auto real = dir.path() / "real";
    write_file(real / ".claude" / "alpha-commune.md", "c");
    write_file(dir.path() / "elsewhere.md", "not a drop file");
    // The signoff entry is a link to a file outside .claude, so the commune file is the only one
    // that may be reported.
    std::filesystem::create_symlink(dir.path() / "elsewhere.md",
                                    real / ".claude" / "alpha-signoff.md");
    // The project reached through a linked folder keeps the name it was given.
    std::filesystem::create_directory_symlink(real, dir.path() / "linked");

    // The real folder and the linked one must each report only the regular commune file, under the
    // folder name given, so linked is never turned into real.
    for (const auto& project : {real, dir.path() / "linked"}) {
        const auto found = scan_drop_files(project, "alpha");
        ASSERT_EQ(found.size(), 1u) << project;
        EXPECT_EQ(found[0].kind, "commune");
        EXPECT_EQ(found[0].path, to_forward_slash(project / ".claude" / "alpha-commune.md"));
    }
    // A relative project folder is announced absolute.
    const auto before = std::filesystem::current_path();
    // The working directory is process-wide, so it is put back right after the scan and before the
    // ASSERT that could return early.
    std::filesystem::current_path(dir.path());
    const auto found = scan_drop_files("linked", "alpha");
    std::filesystem::current_path(before);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path,
              to_forward_slash(dir.path() / "linked" / ".claude" / "alpha-commune.md"));
}

// A drop file someone else put into the project is not this agent's to hand over.
TEST(ScanDropFiles, AFileOfAnotherUserIsNotAnnounced) {
    if (platform::is_windows()) GTEST_SKIP() << "owners are not compared on Windows";
    TempDir dir;
    const auto file = dir.path() / ".claude" / "alpha-commune.md";
    write_file(file, "c");
    // The file is found first while the test user owns it, so an empty result afterwards can only
    // come from the owner change.
    ASSERT_EQ(scan_drop_files(dir.path(), "alpha").size(), 1u);
    const auto chown = platform::find_program("chown");
    if (!chown) GTEST_SKIP() << "chown is not installed";
    platform::SpawnSpec spec;
    spec.exe = *chown;
    spec.args = {"65534", platform::path_to_utf8(file)};
    const auto r = testing::run_child(spec, std::nullopt);
    // If chown fails, as it does without enough privileges, the test is skipped rather than
    // failed.
    if (!r || r->exit_code != 0) GTEST_SKIP() << "only root can give a file to another user";
    EXPECT_TRUE(scan_drop_files(dir.path(), "alpha").empty());
}

// Supplies the home helpers used below: perch_dir, info_file, tmp and zarnery_dir.
class DropAnnouncerTest : public testing::HomeTest {};

// The listener's look: a drop file a repository or another user planted is never announced to
// the psyche, and the line that says so comes once, not at every look.
TEST_F(DropAnnouncerTest, PlantedFilesAreNeverAnnouncedAndSaidOnce) {
    // Announcements for alpha are counted in the alpha-psyche spool, and the perch record for
    // alpha-psyche is written before any announcer runs.
    std::filesystem::create_directories(perch_dir("alpha-psyche"));
    ASSERT_TRUE(write_info_json(info_file("alpha-psyche"),
                                InfoJson::create("alpha-psyche", "listen", 1, "1-2",
                                                 PerchState::Psyche, std::nullopt, std::nullopt))
                    .ok());
    const fs::path project = tmp() / "proj";
    const fs::path drop = project / ".claude" / "alpha-commune.md";
    const auto spooled = [] {
        auto rows = peek_all("alpha-psyche", zarnery_dir());
        // A spool that cannot be read counts as zero rows.
        return rows ? rows->size() : 0u;
    };
    std::string left_out;
    // Each kind of planted file is tried in turn; the kinds that could not be set up are gathered
    // in left_out.
    for (const auto kind : testing::plants(&left_out)) {
        const auto planted = testing::plant(kind, drop, tmp() / "outside");
        DropAnnouncer announcer("alpha", project, milliseconds(0));
        ::testing::internal::CaptureStderr();
        // Two passes over the same planted file must print exactly one skipped line on stderr,
        // spool nothing and leave the planted file in place.
        announcer.pass();
        announcer.pass();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, testing::drop_skipped_line(drop, planted)) << planted.name;
        EXPECT_EQ(spooled(), 0u) << planted.name;
        EXPECT_TRUE(testing::still_there(planted, drop)) << planted.name;
    }
    // Self's own file in its place is announced.
    fs::remove_all(project / ".claude");
    // After the planted cases, a regular file the agent wrote itself at the same path must give
    // exactly one spooled row.
    write_file(drop, "what I learned");
    DropAnnouncer announcer("alpha", project, milliseconds(0));
    announcer.pass();
    EXPECT_EQ(spooled(), 1u);
    // The skip comes last so that the check on the agent's own file still runs when some plant
    // kinds were unavailable.
    if (!left_out.empty()) GTEST_SKIP() << "the other cases passed; left out: " << left_out;
}

// A project without .claude and a project folder that does not exist both give an empty list.
TEST(ScanDropFiles, NoClaudeFolderMeansNothing) {
    TempDir dir;
    EXPECT_TRUE(scan_drop_files(dir.path(), "alpha").empty());
    EXPECT_TRUE(scan_drop_files(dir.path() / "missing", "alpha").empty());
}

// Deadlines are measured from a steady-clock instant taken before the wall-clock now, and each
// window is wide enough to absorb scheduling delay.
TEST(LoopDeadline, DueAlarmBeatsTheInterval) {
    const auto before = steady_clock::now();
    const std::int64_t now = now_unix();
    struct Case {
        std::uint64_t interval_ms;
        std::optional<std::int64_t> next;
        milliseconds lo, hi;  // where the deadline lies, measured from `before`
    };
    // With a 500 ms interval and an alarm 2 s away, the interval wins at about 500 ms. An alarm
    // due now or in the past fires at once. With no alarm, the 1000 ms interval applies. With a
    // 60000 ms interval and an alarm 3 s away, the alarm wins; its window starts at 1.8 s because
    // whole-second time may already be most of a second along.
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

// UINT64_MAX milliseconds and an INT64_MAX alarm would overflow clock arithmetic, so the deadline
// must clamp to a point more than a year ahead rather than wrap into the past.
TEST(LoopDeadline, HugeValuesSaturate) {
    const auto now = steady_clock::now();
    const auto far = compute_loop_deadline(UINT64_MAX, std::nullopt);
    EXPECT_GT(far, now + hours(24 * 365));  // not wrapped into the past
    const auto far2 = compute_loop_deadline(UINT64_MAX, INT64_MAX);
    EXPECT_GT(far2, now + hours(24 * 365));
}

// Options first, then "--" and the positionals; how the parser reads these back is checked with
// the other command lines the tool builds for itself.
TEST(ArgvRewrite, NeverCarriesOneOffOptions) {
    using V = std::vector<std::string>;
    // live maps to --live and psyche to --psyche, and when both are set only --psyche is kept; the
    // id and the word listen always follow --.
    EXPECT_EQ(argv_rewrite("alpha", true, false), (V{"poll", "--live", "--", "alpha", "listen"}));
    EXPECT_EQ(argv_rewrite("alpha-psyche", false, true),
              (V{"poll", "--psyche", "--", "alpha-psyche", "listen"}));
    EXPECT_EQ(argv_rewrite("scratch", false, false), (V{"poll", "--", "scratch", "listen"}));
    EXPECT_EQ(argv_rewrite("alpha", true, true), (V{"poll", "--psyche", "--", "alpha", "listen"}));
}

TEST(HandoffChild, PresenceAloneCounts) {
    // The variable is cleared first, and an empty value then counts as set, so only the variable's
    // presence matters.
    testing::clean_environment();
    EXPECT_FALSE(is_handoff_child());
    platform::env_set("ZARN_HANDOFF_CHILD", "");
    EXPECT_TRUE(is_handoff_child());
    platform::env_set("ZARN_HANDOFF_CHILD", "1");
    EXPECT_TRUE(is_handoff_child());
}

// The cases cover escaping < and turning LF, CRLF and CR into <br>, an empty sender, an empty
// body, a body that is already an EVENT line and passes through unchanged, and the reply marker
// appearing as plain text without a colon.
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
        {"bob", "one\r\ntwo\rthree", R"(<EVENT type="msg" from="bob">one<br>two<br>three</EVENT>)"},
        {"", "__REPLY_TO__ is just text",
         R"(<EVENT type="msg" from="">__REPLY_TO__ is just text</EVENT>)"},
    };
    for (const auto& c : cases) {
        // As the frame writer and the spool drain compose them.
        const std::string frame =
            (c.from.empty() ? "" : "__REPLY_TO__:" + c.from + "\n") + c.body + "\n";
        const std::string row = (c.from.empty() ? "" : "__REPLY_TO__:" + c.from + "\n") + c.body;
        const auto a = split_message_text(strip_frame_newline(frame));
        const auto b = split_message_text(row);
        EXPECT_EQ(a.from, c.from);
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(event_line_for(a.from, a.body), c.line);
        EXPECT_EQ(event_line_for(b.from, b.body), c.line);
    }
}

}  // namespace poll_helpers_test
}  // namespace zarn

namespace zarn {
namespace poll_helpers_test {

// A first id that is present wins. The second is used only if it has session-id shape, and the
// third likewise. Otherwise a new id of the right shape is made.
TEST(SessionIdChoice, FirstUsableSourceWins) {
    const std::string a = "aaaaaaaa-aaaa-aaaa-aaaa-aaaaaaaaaaaa";
    const std::string b = "bbbbbbbb-bbbb-bbbb-bbbb-bbbbbbbbbbbb";
    const std::string c = "123-456";
    EXPECT_EQ(choose_session_id(a, b, c), a);
    EXPECT_EQ(choose_session_id(std::nullopt, b, c), b);
    EXPECT_EQ(choose_session_id(std::nullopt, "not/a/session", c), c);
    // A digits-dash-digits string with 30 and 33 digits is rejected while 123-456 passes, so the
    // shape check bounds how long the parts may be.
    EXPECT_EQ(choose_session_id(std::nullopt, std::string(30, '1') + "-" + std::string(33, '2'), c),
              c);
    EXPECT_EQ(choose_session_id(std::nullopt, std::nullopt, c), c);
    const std::string made = choose_session_id(std::nullopt, std::nullopt, "bad id");
    EXPECT_TRUE(is_session_id_shape(made)) << made;
    EXPECT_NE(made, "bad id");
}

// The fields read as newer, wrapper, stream, child. Without a newer build the choice is always
// Stay, and under a wrapper a newer build gives Defer. Without a wrapper it gives Rerun only when
// there is a stream and the process is not already a handoff child.
TEST(HandoffDecision, Table) {
    struct Case {
        bool newer, wrapper, stream, child;
        HandoffAction want;
    };
    using H = HandoffAction;
    const std::vector<Case> cases = {
        {false, true, true, false, H::Stay},  {false, false, true, false, H::Stay},
        {true, true, false, false, H::Defer}, {true, true, true, true, H::Defer},
        {true, false, true, false, H::Rerun}, {true, false, true, true, H::Stay},
        {true, false, false, false, H::Stay},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decide_handoff(c.newer, c.wrapper, c.stream, c.child), c.want)
            << c.newer << c.wrapper << c.stream << c.child;
    }
}

// The wrapper names itself to its inner poll; only a name that matches what the system says
// (the poll's actual parent) and the perch the poll serves spares the walk of the process table.
TEST(ParentNamedByWrapper, OnlyTheActualParentForTheServedPerch) {
    using Env = std::optional<std::string>;
    struct Case {
        const char* name;
        Env pid;
        Env perch;
        std::uint32_t actual_parent;
        std::optional<std::uint32_t> expect;
    };
    // 4294971538 is 4242 plus 2^32, so a parse that wrapped to 32 bits would match the parent, and
    // it must be rejected. A sign, a trailing space or a leading zero also fails, and pids 1 and 0
    // are never accepted.
    const Case cases[] = {
        {"both named, pid is the parent", "4242", "a1-psyche", 4242, 4242u},
        {"pid of another process", "4243", "a1-psyche", 4242, std::nullopt},
        {"another perch", "4242", "b2-psyche", 4242, std::nullopt},
        {"no perch named", "4242", std::nullopt, 4242, std::nullopt},
        {"no pid named", std::nullopt, "a1-psyche", 4242, std::nullopt},
        {"empty pid", "", "a1-psyche", 4242, std::nullopt},
        {"sign before the digits", "+4242", "a1-psyche", 4242, std::nullopt},
        {"space after the digits", "4242 ", "a1-psyche", 4242, std::nullopt},
        {"leading zero", "04242", "a1-psyche", 4242, std::nullopt},
        {"wraps past 32 bits to the parent", "4294971538", "a1-psyche", 4242, std::nullopt},
        {"orphaned under init", "1", "a1-psyche", 1, std::nullopt},
        {"parent unknown", "0", "a1-psyche", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parent_named_by_wrapper("a1-psyche", c.pid, c.perch, c.actual_parent), c.expect)
            << c.name;
    }
    // The served perch must itself pass the id rule, however the two names agree.
    EXPECT_EQ(parent_named_by_wrapper("../x", Env("4242"), Env("../x"), 4242), std::nullopt);
}

}  // namespace poll_helpers_test
}  // namespace zarn
