// Noticing that Self is gone: which records mean alive, the order of the orphan path (echo, then
// the signoff envelope, then the grace), and the echo commune's command line and outcome. Self's
// Claude Code process is a real one (this test's own process, or a pid that names none), since
// it is judged by its recorded start; Self's listener is asked through the scripted port.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "cli/parser.h"
#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/process/process_lookup.h"
#include "common/session/recorded_start.h"
#include "live/wrapper/orphan.h"
#include "live/wrapper/state.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/scripted_wrapper_ports.h"
#include "support/test_env.h"

namespace zarn {
namespace wrapper_orphan_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

const std::string UUID = "12345678-1234-1234-1234-123456789012";

// Self's Claude Code process: this test's own process, which runs throughout, or one that does
// not run.
const auto SELF_RUNS = static_cast<std::uint32_t>(platform::current_pid());
constexpr std::uint32_t SELF_GONE = testing::DEAD_PID;

// A record for Self's perch, written as the tool writes one (the Claude Code process's start
// beside it); `pid` is a number or the text "BUSY".
void write_self_record(std::optional<std::uint32_t> parent,
                       std::variant<std::uint32_t, std::string> pid,
                       const std::string& session = UUID) {
    fs::create_directories(perch_dir("t"));
    auto info = InfoJson::create("t", "listen", 1, session, PerchState::Live, parent, std::nullopt);
    info.pid = PidValue{pid};
    record_client_start(perch_dir("t"), parent);
    ASSERT_TRUE(write_info_json(info_file("t"), info));
}

class Orphan : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        fs::create_directories(perch_dir("t-psyche"));
        write_file(ready_file("t-psyche"), "");
        fs::create_directories(perch_dir("t"));
    }

    // Records every effect of the orphan path in the order it happens.
    WrapperPorts ports() {
        WrapperPorts p = production_wrapper_ports();
        auto& pr = testing::script_processes(p);
        auto& ck = testing::script_clock(p);
        auto& ms = testing::script_messaging(p);
        pr.on_process_alive = [this](std::uint32_t pid) { return alive.count(pid) > 0; };
        pr.on_orphan_fire = [this](const fs::path& exe,
                                   const std::vector<std::string>& args) -> DispatchOutcome {
            events.push_back("echo " + exe.string());
            fire_args = args;
            return fire_outcome;
        };
        ms.on_deliver = [this](std::string_view to, std::string_view from, std::string_view body) {
            events.push_back("deliver " + std::string(to) + " from '" + std::string(from) + "'");
            envelope = body;
        };
        ck.on_sleep = [this](std::chrono::milliseconds d) {
            events.push_back("sleep " + std::to_string(d.count()));
            if (during_sleep) during_sleep();
        };
        pr.on_capture = [](const fs::path&, const std::vector<std::string>&,
                           const EnvPairs&) -> Result<CapturedOutput> {
            ADD_FAILURE() << "no inner poll expected";
            return CapturedOutput{"", "", 1};
        };
        pr.on_environment = [] { return EnvPairs{{"PATH", "/bin"}}; };
        pr.on_handoff_target = []() { return std::optional<fs::path>(); };
        return p;
    }

    WrapperState make() {
        auto s = WrapperState::make("t", 60, 1, "t-psyche-1-00-00", ports());
        s.exe = "/opt/zarn";
        return s;
    }

    std::string log() const { return read_file(perch_dir("t-psyche") / "wrapper.log"); }
    // The log's lines without their time stamps.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line.substr(line.find("] ") + 2));
        return lines;
    }

    // What the port says runs: the listener 100 and Self's Claude Code process; any other is gone.
    std::set<std::uint32_t> alive{100, SELF_RUNS};
    std::vector<std::string> events;
    std::vector<std::string> fire_args;
    DispatchOutcome fire_outcome = OrphanCaptured{0, 120, 4};
    std::string envelope;
    std::function<void()> during_sleep;
};

TEST_F(Orphan, SelfAliveTable) {
    struct Case {
        std::string name;
        bool ready;
        std::optional<std::string> info;  // raw record text; nothing for no file
        bool alive;
        std::int64_t reading_off = 0;  // added to the recorded start of Self's Claude process
    };
    auto record = [](std::optional<std::uint32_t> parent,
                     std::variant<std::uint32_t, std::string> pid) {
        auto info =
            InfoJson::create("t", "listen", 1, UUID, PerchState::Live, parent, std::nullopt);
        info.pid = PidValue{pid};
        return std::optional<std::string>(info.to_json());
    };
    const std::vector<Case> cases = {
        {"no ready, live processes", false, record(SELF_RUNS, 100u), false},
        {"BUSY without parent_pid", true, record(std::nullopt, "BUSY"), true},
        {"dead parent_pid, live pid", true, record(SELF_GONE, 100u), false},
        {"live parent_pid, dead pid", true, record(SELF_RUNS, 200u), true},
        {"live parent_pid, BUSY", true, record(SELF_RUNS, "BUSY"), true},
        // Self ended and a younger process took its pid: the listener is not asked either.
        {"a younger process on parent_pid, live pid", true, record(SELF_RUNS, 100u), false, 1},
        {"no parent_pid, dead pid", true, record(std::nullopt, 200u), false},
        {"no parent_pid, live pid", true, record(std::nullopt, 100u), true},
        {"no info.json", true, std::nullopt, true},
        {"unreadable info.json", true, "{\"zarn_id\":", true},
    };
    const auto is_alive = [this](std::uint32_t pid) { return alive.count(pid) > 0; };
    const auto start = platform::process_start_time(SELF_RUNS);
    ASSERT_TRUE(start);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(ready_file("t"));
        fs::remove(info_file("t"));
        if (c.ready) write_file(ready_file("t"), "");
        if (c.info) write_file(info_file("t"), *c.info);
        write_start_record(client_start_file(perch_dir("t")), SELF_RUNS, *start + c.reading_off);
        EXPECT_EQ(self_alive("t", is_alive), c.alive);
    }
}

TEST_F(Orphan, RealProbeCountsPidZeroAsGone) {
    write_file(ready_file("t"), "");
    const auto me = static_cast<std::uint32_t>(platform::current_pid());  // this test: alive
    write_self_record(0, me);
    EXPECT_FALSE(self_alive("t", is_process_alive));  // the listener runs, yet parent_pid 0 rules
    write_self_record(me, 0u);
    EXPECT_TRUE(self_alive("t", is_process_alive));
}

TEST_F(Orphan, AliveSelfCostsNothing) {
    write_file(ready_file("t"), "");
    write_self_record(SELF_RUNS, 100u);
    auto s = make();
    EXPECT_FALSE(s.check_orphan());
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(log(), "");
}

TEST_F(Orphan, GoneSelfGetsEchoThenEnvelopeThenGrace) {
    write_self_record(SELF_RUNS, 100u);  // no ready: gone
    auto s = make();
    EXPECT_TRUE(s.check_orphan());
    EXPECT_EQ(events, (std::vector<std::string>{"echo /opt/zarn", "deliver t-psyche from ''",
                                                "sleep 5000"}));
    EXPECT_EQ(fire_args, build_orphan_fire_args(UUID, "t", "t-psyche"));
    // The raw envelope with a local time and its offset, no final commune.
    EXPECT_TRUE(std::regex_match(
        envelope,
        std::regex(
            R"(<EVENT type="init_signoff" timestamp="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d">Signoff initiated by Self</EVENT>)")))
        << envelope;
    EXPECT_EQ(
        log_lines(),
        (std::vector<std::string>{
            "[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)",
            "[ECHO-FIRE] orphan-path: exit=0 stdout_bytes=120 stderr_bytes=4",
            "Self parent session is gone (orphan detected via parent_pid), triggering INIT_SIGNOFF",
            "Self parent confirmed gone after grace period, proceeding with INIT_SIGNOFF"}));
}

// Self's session ended and a younger process holds its Claude Code pid: Psyche is not kept on,
// with a paid pulse every period, for a stranger.
TEST_F(Orphan, AYoungerProcessOnSelfsPidIsAnOrphan) {
    write_file(ready_file("t"), "");
    write_self_record(SELF_RUNS, 100u);
    const auto start = platform::process_start_time(SELF_RUNS);
    ASSERT_TRUE(start);
    write_start_record(client_start_file(perch_dir("t")), SELF_RUNS, *start + 1);
    auto s = make();
    EXPECT_TRUE(s.check_orphan());
    EXPECT_EQ(events, (std::vector<std::string>{"echo /opt/zarn", "deliver t-psyche from ''",
                                                "sleep 5000"}));
}

TEST_F(Orphan, WithoutAUsableSessionIdTheEchoIsSkippedAndTheEnvelopeStillSent) {
    for (const std::string session : {"", "--forward-to-self", "abc def"}) {
        SCOPED_TRACE(session);
        events.clear();
        fs::remove(perch_dir("t-psyche") / "wrapper.log");
        write_self_record(SELF_GONE, 200u, session);
        write_file(ready_file("t"), "");  // ready, but its Claude process is gone
        auto s = make();
        EXPECT_TRUE(s.check_orphan());
        EXPECT_EQ(events, (std::vector<std::string>{"deliver t-psyche from ''", "sleep 5000"}));
        EXPECT_NE(
            log().find(
                "[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune"),
            std::string::npos);
    }
}

TEST_F(Orphan, FailedEchoIsLoggedAndThePathGoesOn) {
    fire_outcome = OrphanSpawnFailed{"no such file"};
    write_self_record(SELF_RUNS, 100u);
    auto s = make();
    EXPECT_TRUE(s.check_orphan());
    EXPECT_NE(log().find("[ECHO-FIRE] orphan-path: spawn FAILED: no such file"), std::string::npos);
    EXPECT_EQ(events.size(), 3u);
}

TEST_F(Orphan, PsycheNotReadyGetsNoEnvelopeButTheGraceStillRuns) {
    fs::remove(ready_file("t-psyche"));
    write_self_record(SELF_RUNS, 100u);
    auto s = make();
    EXPECT_TRUE(s.check_orphan());
    EXPECT_EQ(events, (std::vector<std::string>{"echo /opt/zarn", "sleep 5000"}));
}

TEST_F(Orphan, SelfBackDuringTheGraceIsReadAfresh) {
    write_self_record(SELF_GONE, 200u);  // no ready, dead processes
    during_sleep = [] {
        write_file(ready_file("t"), "");
        write_self_record(SELF_RUNS, 100u);
    };
    auto s = make();
    EXPECT_FALSE(s.check_orphan());
    EXPECT_EQ(events.size(), 3u);  // the envelope already sent is not withdrawn
    EXPECT_EQ(log_lines().back(), "Self parent recovered during grace period, continuing normally");
}

TEST_F(Orphan, ConfirmedOrphanEndsTheLoopBeforeAnyPoll) {
    write_self_record(SELF_RUNS, 100u);
    auto s = make();
    s.hydrated_from_handoff = true;  // no session launch
    s.run();
    const auto lines = log_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "orphan confirmed, breaking inner-poll loop"),
              lines.end());
    EXPECT_FALSE(fs::exists(ready_file("t-psyche")));  // the clean-up ran
}

TEST(OrphanFireArgs, FixedSlotsAndValuesStayPositionals) {
    struct Case {
        std::string uuid, self, psyche;
    };
    for (const auto& c :
         std::vector<Case>{{UUID, "t", "t-psyche"},
                           {"--forward-to-self", "--forward-to-self", "--forward-to-self"},
                           {"", "", ""},
                           {"-x", "-t", "-t-psyche"}}) {
        const auto args = build_orphan_fire_args(c.uuid, c.self, c.psyche);
        ASSERT_EQ(args.size(), 6u);
        EXPECT_EQ(args[0], "_echo-commune");
        EXPECT_EQ(args[1], "--force");
        EXPECT_EQ(args[3], c.uuid);
        if (c.uuid.empty()) continue;  // empty values are refused by the command line itself
        // The command line the child parses gives back exactly the three values, forced.
        std::vector<std::string> words{"zarn"};
        words.insert(words.end(), args.begin(), args.end());
        auto parsed = cli::parse_cli(words);
        auto* record = std::get_if<cli::Cli>(&parsed);
        ASSERT_NE(record, nullptr) << c.uuid;
        ASSERT_TRUE(record->command);
        const auto& echo = std::get<cli::EchoCommune>(*record->command);
        EXPECT_EQ(echo, (cli::EchoCommune{true, false, c.uuid, c.self, c.psyche}));
    }
}

TEST_F(Orphan, SessionIdReadFromSelfsRecord) {
    EXPECT_EQ(read_self_session_uuid_from_info("t"), std::nullopt);  // no record
    write_self_record(1, 1u, "");
    EXPECT_EQ(read_self_session_uuid_from_info("t"), std::nullopt);
    write_self_record(1, 1u, UUID);
    EXPECT_EQ(read_self_session_uuid_from_info("t"), UUID);
    write_file(info_file("t"), "{\"session_id\":\"" + UUID + "\"}");  // required keys missing
    EXPECT_EQ(read_self_session_uuid_from_info("t"), std::nullopt);
}

TEST(OrphanDispatch, OutcomesOfARealChild) {
    const auto missing = dispatch_orphan_fire(testing::fake_exe("no-such-program"), {"x"});
    EXPECT_TRUE(std::holds_alternative<OrphanSpawnFailed>(missing)) << missing;
    const auto ran = dispatch_orphan_fire(testing::fake_exe("zarn_test_child"),
                                          {"out", "5", "err", "3", "exit", "7"});
    EXPECT_EQ(ran, DispatchOutcome(OrphanCaptured{7, 5, 3}));
    EXPECT_EQ(describe(ran), "Captured(exit=7 stdout_bytes=5 stderr_bytes=3)");
    EXPECT_NE(ran, DispatchOutcome(OrphanCaptured{7, 5, 4}));
    EXPECT_TRUE(classify_orphan_return(true));
    EXPECT_FALSE(classify_orphan_return(false));
}

}  // namespace wrapper_orphan_test
}  // namespace zarn
