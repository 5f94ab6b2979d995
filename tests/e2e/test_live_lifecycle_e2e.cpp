#include <thread>
// A live agent's lifecycle through the built tool: signoff ends Self's real listener and hands
// Psyche the raw envelope; a start never takes another process that reuses a recorded pid for
// the wrapper; commune reports its road; refused starts write nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/live/psyche_context.h"
#include "common/live/wrapper_pid_file.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/process_reaper.h"
#include "support/test_env.h"
#include "support/wrapper_e2e.h"

namespace zarn {
namespace live_lifecycle_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

using testing::eventually;
using testing::Ran;
using testing::run_zarn;

std::optional<std::uint32_t> recorded_pid(const std::string& id) {
    auto info = read_info_json(info_file(id));
    if (!info) return std::nullopt;
    return info->pid.as_numeric();
}

class LiveLifecycleE2E : public testing::ProjectTest {
  protected:
    // A real listener for `id`, run in the background; its pid once it recorded itself.
    std::uint32_t start_listener(const std::string& id) {
        listeners_.push_back(testing::run_zarn_async({"poll", id, "listen", "--timeout", "60000"},
                                                     std::nullopt, project_));
        std::optional<std::uint32_t> pid;
        EXPECT_TRUE(eventually(
            [&] {
                auto row = lookup_registration(id, zarnery_dir());
                pid = recorded_pid(id);
                return row && pid && row->pid == *pid;
            },
            15s));
        if (pid) reaper_->track(*pid);
        return pid.value_or(0);
    }

    std::vector<std::future<Ran>> listeners_;
};

TEST_F(LiveLifecycleE2E, SignoffEndsSelfsListenerAndGivesPsycheTheRawFinalCommune) {
    const std::uint32_t listener = start_listener("t");
    ASSERT_NE(listener, 0u);
    fs::create_directories(perch_dir("t-psyche"));
    write_file(ready_file("t-psyche"), "");

    const Ran r =
        run_zarn({"live", "signoff", "t", "-m", "bye \"now\" <ok>\nend"}, std::nullopt, project_);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "SIGNED_OFF: t\n");
    EXPECT_TRUE(eventually([&] { return !platform::process_alive(listener); }, 10s));
    ASSERT_EQ(listeners_[0].wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(fs::exists(ready_file("t")));
    EXPECT_TRUE(fs::exists(info_file("t")));

    auto rows = peek_all("t-psyche", zarnery_dir());
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    const std::string& body = (*rows)[0].body;
    EXPECT_EQ(body.rfind(R"(<EVENT type="init_signoff" timestamp=")", 0), 0u) << body;
    EXPECT_NE(body.find("FINAL COMMUNE:<br>bye \"now\" <ok>\nend</EVENT>"), std::string::npos)
        << body;
    EXPECT_GT(std::stoll(read_file(last_commune_epoch_path("t"))), 0);
}

TEST_F(LiveLifecycleE2E, SignoffWithoutPsycheWarnsThatTheFinalCommuneWentNowhere) {
    fs::create_directories(perch_dir("t"));
    write_file(ready_file("t"), "");
    for (const std::string cmd : {"live", "signoff", "stash"}) {
        std::vector<std::string> args =
            cmd == "live" ? std::vector<std::string>{"live", "signoff", "t", "-m", "bye"}
                          : std::vector<std::string>{cmd, "t", "yes"};
        const Ran r = run_zarn(args, std::nullopt, project_);
        EXPECT_EQ(r.code, 0) << cmd << r.err;
        EXPECT_EQ(r.out, "SIGNED_OFF: t\n");
        EXPECT_EQ(r.err.find("final commune") != std::string::npos, cmd == "live") << r.err;
        EXPECT_EQ(r.err.find("deprecated") != std::string::npos, cmd != "live") << r.err;
    }
    EXPECT_FALSE(fs::exists(last_commune_epoch_path("t")));
    const Ran bad = run_zarn({"live", "signoff", "a/b"}, std::nullopt, project_);
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find("invalid agent_id"), std::string::npos) << bad.err;
}

// Another agent's listener that got the pid a dead wrapper had is no wrapper: the start goes on,
// and that listener keeps running.
TEST_F(LiveLifecycleE2E, PidFileNamingAnotherAgentsListenerIsNotTakenForTheWrapper) {
    const std::uint32_t other = start_listener("u");
    ASSERT_NE(other, 0u);
    ASSERT_TRUE(write_wrapper_pid("t", other));
    if (platform::is_windows()) {
        // What a reuse looks like there: the pid file was written before that process began.
        fs::last_write_time(
            psyche_wrapper_pid_file("t"),
            fs::last_write_time(psyche_wrapper_pid_file("t")) - std::chrono::hours(1));
    }
    const Ran r = run_zarn({"live", "start", "t", "--period", "1"}, std::nullopt, project_);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("STARTED: t pid=", 0), 0u) << r.out;
    const auto now = read_wrapper_pid("t");
    ASSERT_EQ(now.state, PidFileState::Pid);
    reaper_->track(now.pid);
    EXPECT_NE(now.pid, other);
    EXPECT_TRUE(platform::process_alive(other));
    EXPECT_TRUE(fs::exists(info_file("t-psyche")));
    EXPECT_TRUE(fs::exists(project_ / ".claude" / "LIVE_AGENT_IDS.json"));
    // The listener of the other agent goes down in order, so it leaves no leak behind.
    const Ran stop = run_zarn({"stop", "u"}, std::nullopt, project_);
    EXPECT_EQ(stop.code, 0) << stop.err;
    // The wrapper is real now: taking its `ready` away is its own way out, inner poll and all.
    fs::remove(ready_file("t-psyche"));
    EXPECT_TRUE(eventually([&] { return !platform::process_alive(now.pid); }, 20s));
}

// Names that are no live agent: one nothing knows, and an ordinary session's listener perch.
// Every command that acts on an agent refuses both, and none starts a wrapper, ends the
// listener, writes the project's history or leaves the agent's lock file behind.
TEST_F(LiveLifecycleE2E, CommandsOnAnAgentRefuseNamesThatAreNoAgent) {
    const std::uint32_t listener = start_listener("bob");
    ASSERT_NE(listener, 0u);
    const std::string why = " is not a live agent (no live perch, psyche perch or stored context)";
    struct Case {
        std::vector<std::string> args;  // the name follows
        int code;
        std::string out, err;  // "{id}" stands for the name
    };
    const std::vector<Case> cases = {
        {{"live", "revive"},
         1,
         "",
         "NO_AGENT: {id}" + why + "; start it with $LIVE start -- {id}\n"},
        {{"reboot"}, 1, "", "NO_AGENT: {id}" + why + "; start it with $LIVE start -- {id}\n"},
        {{"live", "signoff"}, 1, "", "NO_AGENT: {id}" + why + "\n"},
        {{"live", "signoff", "-m", "bye"}, 1, "", "NO_AGENT: {id}" + why + "\n"},
        {{"live", "stop"}, 1, "NOT_RUNNING: {id}\n", ""},
    };
    auto fill = [](std::string text, const std::string& id) {
        for (auto at = text.find("{id}"); at != std::string::npos; at = text.find("{id}"))
            text.replace(at, 4, id);
        return text;
    };
    for (const std::string id : {"ghost", "bob"}) {
        for (const auto& c : cases) {
            auto args = c.args;
            args.push_back(id);
            const Ran r = run_zarn(args, std::nullopt, project_);
            SCOPED_TRACE(::testing::PrintToString(args));
            EXPECT_EQ(r.code, c.code) << r.out << r.err;
            EXPECT_EQ(r.out, fill(c.out, id));
            EXPECT_EQ(r.err, fill(c.err, id));
            EXPECT_FALSE(fs::exists(zarnery_dir() / (".psyche-wrapper-" + id + ".pid.lock")));
            EXPECT_FALSE(fs::exists(psyche_wrapper_pid_file(id)));
            EXPECT_FALSE(fs::exists(perch_dir(id + "-psyche")));
        }
    }
    // The ordinary session keeps its listener and stays online; nothing was made for the other.
    EXPECT_TRUE(platform::process_alive(listener));
    EXPECT_TRUE(fs::exists(ready_file("bob")));
    EXPECT_EQ(recorded_pid("bob"), listener);
    EXPECT_FALSE(fs::exists(perch_dir("ghost")));
    EXPECT_FALSE(fs::exists(project_ / ".claude"));
    const Ran stop = run_zarn({"stop", "bob"}, std::nullopt, project_);
    EXPECT_EQ(stop.code, 0) << stop.err;
    EXPECT_TRUE(eventually([&] { return !platform::process_alive(listener); }, 15s));
}

TEST_F(LiveLifecycleE2E, RefusedStartsWriteNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    for (const auto& c : {Case{{"live", "start", "t", "--period", "0"}, "INVALID_PERIOD:"},
                          Case{{"live", "revive", "--period", "0", "--", "-x"}, "INVALID_PERIOD:"},
                          Case{{"live", "start", "a.b"}, "invalid agent_id"}}) {
        const Ran r = run_zarn(c.args, std::nullopt, project_);
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(project_ / ".claude"));
    EXPECT_FALSE(fs::exists(home() / "zarnery" / "t"));
}

// An agent's Psyche lives in `<id>-psyche`: no start may turn another agent's psyche perch into
// a live one, nor turn a perch of another kind into a psyche perch.
TEST_F(LiveLifecycleE2E, AStartThatWouldTakeOverAPsychePerchOrItsNameIsRefused) {
    for (const auto& [id, state] :
         {std::pair{"t-psyche", PerchState::Psyche}, std::pair{"x-psyche", PerchState::Listener}}) {
        fs::create_directories(perch_dir(id));
        write_file(info_file(id),
                   InfoJson::create(id, "listen", 1, "12-34", state, std::nullopt, std::nullopt)
                       .to_json());
        write_file(ready_file(id), "");
    }
    write_file(ctx_md_path("src"), "memory\n");
    const std::string t_record = read_file(info_file("t-psyche"));
    const std::string x_record = read_file(info_file("x-psyche"));

    const std::string theirs = "COLLISION: t-psyche is the psyche perch of agent t\n";
    const std::string mirror =
        "COLLISION: x-psyche is a listener perch, not the psyche perch of agent x\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"live", "start", "t-psyche"}, theirs},
        {{"live", "revive", "--", "t-psyche"}, theirs},
        {{"reboot", "t-psyche"}, theirs},
        {{"live", "fork", "src", "t-psyche"}, theirs},
        {{"live", "start", "x"}, mirror},
        {{"live", "revive", "x"}, mirror},
        {{"reboot", "x"}, mirror},
        {{"live", "fork", "src", "x"}, mirror},
    };
    for (const auto& c : cases) {
        const Ran r = run_zarn(c.args, std::nullopt, project_);
        EXPECT_EQ(r.code, 1) << c.args[1];
        EXPECT_EQ(r.out, "") << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
    }
    // Nothing taken over, nothing begun: no record changed, no perch, history, copy or wrapper.
    EXPECT_EQ(read_file(info_file("t-psyche")), t_record);
    EXPECT_EQ(read_file(info_file("x-psyche")), x_record);
    for (const char* id : {"t-psyche-psyche", "x", "t"})
        EXPECT_FALSE(fs::exists(perch_dir(id))) << id;
    for (const char* id : {"t-psyche", "x"}) {
        EXPECT_FALSE(fs::exists(psyche_wrapper_pid_file(id))) << id;
        EXPECT_FALSE(fs::exists(ctx_md_path(id))) << id;
    }
    EXPECT_FALSE(fs::exists(project_ / ".claude"));
}

TEST_F(LiveLifecycleE2E, CommuneReportsItsRoadAndRefusesAnEmptyBody) {
    fs::create_directories(perch_dir("t-psyche"));
    auto info = InfoJson::create("t-psyche", "listen", 1, "12-34", PerchState::Psyche, std::nullopt,
                                 std::nullopt);
    info.pid = PidValue::text("BUSY");
    write_file(info_file("t-psyche"), info.to_json());

    const Ran spooled = run_zarn({"live", "commune", "t"}, "\n  what I did  \n", project_);
    EXPECT_EQ(spooled.code, 0) << spooled.err;
    EXPECT_EQ(spooled.out, "COMMUNE_SPOOLED: t-psyche\n");

    const Ran empty = run_zarn({"live", "commune", "t"}, " \n\t\n", project_);
    EXPECT_EQ(empty.code, 1);
    EXPECT_NE(empty.err.find("empty commune body"), std::string::npos) << empty.err;

    const Ran no_perch = run_zarn({"live", "commune", "v"}, "x", project_);
    EXPECT_EQ(no_perch.code, 1);
    EXPECT_NE(no_perch.err.find("NO_PERCH:v-psyche has no perch"), std::string::npos)
        << no_perch.err;

    const Ran no_self = run_zarn({"live", "commune"}, "x", project_);
    EXPECT_EQ(no_self.code, 1);
    EXPECT_NE(no_self.err.find("NO_SELF:"), std::string::npos) << no_self.err;

    auto rows = peek_all("t-psyche", zarnery_dir());
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_NE((*rows)[0].body.find("): what I did"), std::string::npos);
    EXPECT_EQ((*rows)[0].body.back(), 'd');
}

}  // namespace live_lifecycle_e2e_test
}  // namespace zarn
