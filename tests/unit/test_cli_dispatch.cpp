/*
 * Checks that `dispatch` hands each command record, unchanged, to exactly one runner of a
 * RecordingRunners and returns that runner's code. `every_command` builds one record per
 * alternative of Commands and of the live commands. The sets of indices reached, compared with the
 * variant sizes, show that no alternative was left out. A Cli with no command reaches no runner
 * and gives no code.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "cli/runners.h"
#include "test_cli_runners.h"

namespace zarn::cli {
namespace cli_dispatch_test {

// Two distinct serve functions, so the two Hook records differ in their host logic as well as
// their event name.
int serve_one() {
    return 1;
}
int serve_two() {
    return 2;
}

// One record for every command and `live` sub-command, fields set to values a mix-up would show.
std::vector<Commands> every_command() {
    // Hook appears twice; both records share one index of Commands, which the index set counts
    // once.
    return {
        Setup{"a1", "capsule"},
        Poll{"a1", "stream", true, false, true, 9, "sess", 30, true},
        Send{"b1", "a1", "c1", true},
        Ring{"b1", "a1"},
        List{true, false, true},
        Whoami{},
        Stop{"a1", true},
        CleanupSession{"s-1"},
        PlovSetup{},
        Reboot{"a1"},
        Signoff{"a1", "yes"},
        Stash{"a2", "no"},
        Reply{"s1", "me"},
        Hook{{"session-resume", serve_one}},
        NewAlarm{"a1", "+1h", std::filesystem::path("f.txt"), {"x", "--y"}},
        ListWorking{"a1"},
        PsycheWrapper{"a1", 1200, 3, "a1-psyche-3"},
        SpineWrapper{"sp", "to"},
        TouchWrapper{"sp2", "to2"},
        Hook{{"hook-check", serve_two}},
        Doctor{true},
        EchoCommune{true, false, "uuid", "a1", "a1-psyche"},
        ForgetSettings{},
        Live{live::Start{"a1", 120}},
        Live{live::Stop{"a1", true}},
        Live{live::List{false, true, true}},
        Live{live::Commune{"a1"}},
        Live{live::PulseWait{5}},
        Live{live::ListPsyches{}},
        Live{live::ContextSave{"a1", {"fixed", "--help"}}},
        Live{live::PsycheDownload{"a1"}},
        Live{live::ClearPsyche{"a2"}},
        Live{live::Revive{"a1", 60}},
        Live{live::BootSpine{"sp"}},
        Live{live::Signoff{"a1", "yes", "bye"}},
        Live{live::AmendSignoff{"a1", {"note"}}},
        Live{live::Fork{"a1", "b1", 7}},
        Live{live::PickSpec{"a1"}},
    };
}

TEST(CliDispatch, EveryRecordReachesItsOwnRunnerWithItsFields) {
    const std::vector<Commands> all = every_command();
    std::set<std::size_t> top_kinds;
    std::set<std::size_t> live_kinds;
    for (const Commands& c : all) {
        RecordingRunners fake;
        // Each record gets a fresh RecordingRunners, so the calls recorded belong to this record
        // alone.
        const std::optional<int> code = dispatch(Cli{c}, fake);
        ASSERT_EQ(fake.top.size() + fake.live.size(), 1u) << "exactly one runner per record";
        // 41 is the code these tests expect from a RecordingRunners whose answer was left unset.
        EXPECT_EQ(code, 41);
        if (const auto* l = std::get_if<Live>(&c)) {
            ASSERT_EQ(fake.live.size(), 1u);
            // The live runner receives the inner live command, not the wrapping Live record.
            EXPECT_TRUE(fake.live.front() == l->command)
                << "live alternative " << l->command.index();
            live_kinds.insert(l->command.index());
        } else {
            ASSERT_EQ(fake.top.size(), 1u);
            EXPECT_TRUE(fake.top.front() == c) << "alternative " << c.index();
            top_kinds.insert(c.index());
        }
    }
    // Every alternative but `Live` itself, and every `live` alternative, was routed.
    EXPECT_EQ(top_kinds.size() + 1, std::variant_size_v<Commands>);
    // Index sets only hold distinct alternatives, so duplicates in `every_command` cannot inflate
    // these counts.
    EXPECT_EQ(live_kinds.size(), std::variant_size_v<LiveCommands>);
}

TEST(CliDispatch, NoCommandRunsNothing) {
    RecordingRunners fake;
    // nullopt means no command ran at all, as distinct from any exit code.
    EXPECT_EQ(dispatch(Cli{}, fake), std::nullopt);
    EXPECT_TRUE(fake.top.empty());
    EXPECT_TRUE(fake.live.empty());
}

}  // namespace cli_dispatch_test
}  // namespace zarn::cli
