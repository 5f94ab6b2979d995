#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "cli/runners.h"

namespace zarn::cli {
namespace {

// Remembers every record it is handed; answers with an exit code of its own so the test can see
// that dispatch returns the runner's code.
class RecordingRunners final : public Runners {
public:
    std::vector<Commands> top;
    std::vector<LiveCommands> live;

    int run(const Setup& c) override { return record(c); }
    int run(const Poll& c) override { return record(c); }
    int run(const Send& c) override { return record(c); }
    int run(const Ring& c) override { return record(c); }
    int run(const List& c) override { return record(c); }
    int run(const Whoami& c) override { return record(c); }
    int run(const Stop& c) override { return record(c); }
    int run(const CleanupSession& c) override { return record(c); }
    int run(const PlovSetup& c) override { return record(c); }
    int run(const Reboot& c) override { return record(c); }
    int run(const Signoff& c) override { return record(c); }
    int run(const Stash& c) override { return record(c); }
    int run(const Reply& c) override { return record(c); }
    int run(const SessionResume& c) override { return record(c); }
    int run(const PluginSessionStart& c) override { return record(c); }
    int run(const NewAlarm& c) override { return record(c); }
    int run(const HookSubagentStart& c) override { return record(c); }
    int run(const HookSubagentStop& c) override { return record(c); }
    int run(const ListWorking& c) override { return record(c); }
    int run(const PsycheWrapper& c) override { return record(c); }
    int run(const SpineWrapper& c) override { return record(c); }
    int run(const TouchWrapper& c) override { return record(c); }
    int run(const HookCheck& c) override { return record(c); }
    int run(const HookIdle& c) override { return record(c); }
    int run(const HookPrompt& c) override { return record(c); }
    int run(const Doctor& c) override { return record(c); }
    int run(const EchoCommune& c) override { return record(c); }
    int run(const live::Start& c) override { return record(c); }
    int run(const live::Stop& c) override { return record(c); }
    int run(const live::List& c) override { return record(c); }
    int run(const live::Commune& c) override { return record(c); }
    int run(const live::PulseWait& c) override { return record(c); }
    int run(const live::ListPsyches& c) override { return record(c); }
    int run(const live::ContextSave& c) override { return record(c); }
    int run(const live::PsycheDownload& c) override { return record(c); }
    int run(const live::ClearPsyche& c) override { return record(c); }
    int run(const live::Revive& c) override { return record(c); }
    int run(const live::BootSpine& c) override { return record(c); }
    int run(const live::Signoff& c) override { return record(c); }
    int run(const live::AmendSignoff& c) override { return record(c); }
    int run(const live::Fork& c) override { return record(c); }
    int run(const live::PickSpec& c) override { return record(c); }

private:
    template <class T>
    int record(const T& c) {
        if constexpr (std::is_constructible_v<LiveCommands, T>) {
            live.emplace_back(c);
        } else {
            top.emplace_back(c);
        }
        return 40 + static_cast<int>(top.size() + live.size());
    }
};

// One record for every command and `live` sub-command, fields set to values a mix-up would show.
std::vector<Commands> every_command() {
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
        SessionResume{},
        PluginSessionStart{},
        NewAlarm{"a1", "+1h", std::filesystem::path("f.txt"), {"x", "--y"}},
        HookSubagentStart{},
        HookSubagentStop{},
        ListWorking{"a1"},
        PsycheWrapper{"a1", 1200, 3, "a1-psyche-3"},
        SpineWrapper{"sp", "to"},
        TouchWrapper{"sp2", "to2"},
        HookCheck{},
        HookIdle{},
        HookPrompt{},
        Doctor{true},
        EchoCommune{true, false, "uuid", "a1", "a1-psyche"},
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
        const std::optional<int> code = dispatch(Cli{c}, fake);
        ASSERT_EQ(fake.top.size() + fake.live.size(), 1u) << "exactly one runner per record";
        EXPECT_EQ(code, 41);
        if (const auto* l = std::get_if<Live>(&c)) {
            ASSERT_EQ(fake.live.size(), 1u);
            EXPECT_TRUE(fake.live.front() == l->command) << "live alternative " << l->command.index();
            live_kinds.insert(l->command.index());
        } else {
            ASSERT_EQ(fake.top.size(), 1u);
            EXPECT_TRUE(fake.top.front() == c) << "alternative " << c.index();
            top_kinds.insert(c.index());
        }
    }
    // Every alternative but `Live` itself, and every `live` alternative, was routed.
    EXPECT_EQ(top_kinds.size() + 1, std::variant_size_v<Commands>);
    EXPECT_EQ(live_kinds.size(), std::variant_size_v<LiveCommands>);
}

TEST(CliDispatch, NoCommandRunsNothing) {
    RecordingRunners fake;
    EXPECT_EQ(dispatch(Cli{}, fake), std::nullopt);
    EXPECT_TRUE(fake.top.empty());
    EXPECT_TRUE(fake.live.empty());
}

}  // namespace
}  // namespace zarn::cli
