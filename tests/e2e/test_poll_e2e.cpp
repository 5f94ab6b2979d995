// The listener as a real process: messages over the socket and from the spool, one-shot runs, pulse
// triggers, timed pulses, drop-file announcements and the hand-over paths.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/messaging/event.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/test_env.h"
#include "common/messaging/pulses.h"
#include "zarn/send.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fake_exe;
using testing::HomeTest;
using testing::read_file;
using testing::write_file;
using testing::zarn_exe;

// Wine starts processes slowly; every bounded wait gets more room there.
std::chrono::milliseconds slack(std::chrono::milliseconds ms) {
    return platform::is_windows() ? ms * 4 : ms;
}

struct Outcome {
    int code = -1;
    std::string out, err;
};

Outcome run_zarn(const std::vector<std::string>& args,
                 std::optional<std::string> input = std::nullopt,
                 std::optional<fs::path> cwd = std::nullopt) {
    platform::SpawnSpec spec;
    spec.exe = zarn_exe();
    spec.args = args;
    spec.cwd = cwd;
    auto r = platform::run_piped(spec, input);
    if (!r) return {-1, "", "spawn failed: " + r.error().message};
    return {r->exit_code, r->out, r->err};
}

std::future<Outcome> run_zarn_async(std::vector<std::string> args) {
    return std::async(std::launch::async, [args] { return run_zarn(args); });
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + slack(limit);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

bool registered(const std::string& id) {
    return lookup_address(id, zarnery_dir()).has_value();
}

std::string msg_line(const std::string& from, const std::string& body) {
    return "<EVENT type=\"msg\" from=\"" + event_attr_escape(from) + "\">" +
           event_body_escape(body) + "</EVENT>\n";
}

std::int64_t pending(const std::string& id) {
    auto n = pending_count_non_deferred(id, zarnery_dir());
    return n ? *n : -1;
}

class PollE2E : public HomeTest {};

TEST_F(PollE2E, LiveAndSpooledMessagesPrintTheSameLine) {
    struct Case {
        std::string from, body;
    };
    const std::vector<Case> cases = {
        {"alpha", "a<b & \"c\" > d\nsecond line\n\nfourth"},
        {"", "no sender <here> & none"},
        {"bob",
         "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated "
         "by Self</EVENT>"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string target = "target" + std::to_string(n++);
        auto live = run_zarn_async({"poll", target, "listen", "--once"});
        ASSERT_TRUE(eventually([&] { return registered(target); }, 5s));
        auto route = deliver_message(target, c.from, c.body);
        ASSERT_TRUE(route.ok()) << route.error().message;
        // Under wine, naming the owner of another process's connection can outlast the
        // sender's wait, so the message may take the spool; the printed line must not differ.
        if (!platform::is_windows()) EXPECT_EQ(*route, DeliveryRoute::Frame);
        const Outcome a = live.get();
        EXPECT_EQ(a.code, 0) << a.err;
        EXPECT_EQ(pending(target), 0);

        ASSERT_TRUE(spool_message(target, c.from, c.body, zarnery_dir()).ok());
        const Outcome b = run_zarn({"poll", target, "listen", "--once"});
        EXPECT_EQ(b.code, 0) << b.err;

        const std::string want =
            body_is_typed_event_envelope(c.body) ? c.body + "\n" : msg_line(c.from, c.body);
        EXPECT_EQ(a.out, want);
        EXPECT_EQ(b.out, want);
        EXPECT_EQ(pending(target), 0);
    }
}

TEST_F(PollE2E, SendCommandReachesAListener) {
    auto live = run_zarn_async({"poll", "alpha", "listen", "--once"});
    ASSERT_TRUE(eventually([&] { return registered("alpha"); }, 5s));
    const Outcome s = run_zarn({"send", "alpha", "beta"}, std::string("hi <there>\n"));
    EXPECT_EQ(s.code, 0) << s.err;
    const Outcome r = live.get();
    EXPECT_EQ(r.out, "<EVENT type=\"msg\" from=\"beta\">hi &lt;there&gt;</EVENT>\n");
}

TEST_F(PollE2E, OnceTakesOneRowAndLeavesTheRest) {
    for (const char* body : {"one", "two", "three"}) {
        ASSERT_TRUE(spool_message("alpha", "beta", body, zarnery_dir()).ok());
    }
    const Outcome first = run_zarn({"poll", "alpha", "listen", "--once"});
    EXPECT_EQ(first.out, msg_line("beta", "one"));
    EXPECT_EQ(pending("alpha"), 2);
    EXPECT_EQ(run_zarn({"poll", "alpha", "listen", "--once"}).out, msg_line("beta", "two"));
    EXPECT_EQ(run_zarn({"poll", "alpha", "listen", "--once"}).out, msg_line("beta", "three"));
    EXPECT_EQ(pending("alpha"), 0);
}

TEST_F(PollE2E, DeferredRowsAreLeftForTheHooks) {
    ASSERT_TRUE(spool_message_deferred("alpha", "beta", "deferred one", zarnery_dir()).ok());
    ASSERT_TRUE(spool_message("alpha", "beta", "plain", zarnery_dir()).ok());
    ASSERT_TRUE(spool_message_deferred("alpha", "", "deferred two", zarnery_dir()).ok());
    const Outcome r = run_zarn({"poll", "alpha", "listen", "--pulse-interval", "1"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, msg_line("beta", "plain") + "PULSE_TRIGGER\n");
    // A one-shot run with only deferred rows waiting takes none of them either.
    const Outcome once = run_zarn({"poll", "alpha", "listen", "--once", "--pulse-interval", "1"});
    EXPECT_EQ(once.out, "PULSE_TRIGGER\n");
    auto rows = peek_all("alpha", zarnery_dir());
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].body, "deferred one");
    EXPECT_EQ((*rows)[1].body, "deferred two");
}

TEST_F(PollE2E, ClosedStandardOutputLosesNothing) {
    // The C runtime's close of its standard output does not reach a child's standard handle under
    // Windows, so the stand-in cannot give the listener a closed output there.
    if (platform::is_windows()) GTEST_SKIP() << "a closed standard output cannot be handed down";
    ASSERT_TRUE(spool_message("alpha", "beta", "keep me", zarnery_dir()).ok());
    platform::SpawnSpec spec;
    spec.exe = fake_exe("run_with_closed_stdout");
    spec.args = {platform::path_to_utf8(zarn_exe()), "poll", "alpha", "listen"};
    auto r = platform::run_piped(spec, std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exit_code, 1) << r->err;
    EXPECT_EQ(pending("alpha"), 1);
    EXPECT_FALSE(registered("alpha"));
    EXPECT_EQ(run_zarn({"poll", "alpha", "listen", "--once"}).out, msg_line("beta", "keep me"));
}

TEST_F(PollE2E, PulseTriggerOnlyWhenNothingWaits) {
    const auto t0 = std::chrono::steady_clock::now();
    const Outcome idle = run_zarn({"poll", "alpha", "listen", "--once", "--pulse-interval", "1"});
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
    EXPECT_EQ(idle.code, 0) << idle.err;
    EXPECT_EQ(idle.out, "PULSE_TRIGGER\n");

    ASSERT_TRUE(spool_message("alpha", "beta", "waiting", zarnery_dir()).ok());
    const Outcome busy = run_zarn({"poll", "alpha", "listen", "--once", "--pulse-interval", "1"});
    EXPECT_EQ(busy.out, msg_line("beta", "waiting"));
}

TEST_F(PollE2E, DueAlarmArrivesFromTheAgentItself) {
    const Outcome add = run_zarn({"new-alarm", "alpha", "+-1m", "--", "check", "<the>", "build"});
    ASSERT_EQ(add.code, 0) << add.err;
    const Outcome r = run_zarn({"poll", "alpha", "listen", "--once"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("<EVENT type=\"msg\" from=\"alpha\">TIMED PULSE (target=", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find("): check &lt;the&gt; build</EVENT>\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(pulse_file("alpha")), "[]");
}

TEST_F(PollE2E, ConcurrentAlarmsWhileTheListenerFiresLoseNone) {
    // The pulse interval only has to outlast the whole test: the listener is stopped once every
    // alarm has fired and been printed, however long the 20 starts take on this machine.
    auto listener = run_zarn_async({"poll", "alpha", "listen", "--pulse-interval", "3600"});
    ASSERT_TRUE(eventually([&] { return registered("alpha"); }, 5s));
    constexpr int N = 20;
    std::vector<std::future<Outcome>> adds;
    for (int i = 0; i < N; ++i) {
        adds.push_back(std::async(std::launch::async, [i] {
            return run_zarn(
                {"new-alarm", "alpha", i % 2 ? "+0m" : "+-1m", "--", "pulse-" + std::to_string(i)});
        }));
    }
    for (auto& a : adds) {
        const Outcome r = a.get();
        EXPECT_EQ(r.code, 0) << r.err;
    }
    // Fired means taken out of the pulse file; printed means no longer waiting in the spool.
    const bool all_fired = eventually(
        [&] { return read_file(pulse_file("alpha")) == "[]" && pending("alpha") == 0; }, 120s);
    const Outcome stopped = run_zarn({"stop", "alpha"});
    EXPECT_EQ(stopped.code, 0) << stopped.err;
    const Outcome out = listener.get();
    ASSERT_TRUE(all_fired) << read_file(pulse_file("alpha")) << "\n" << out.out << out.err;
    for (int i = 0; i < N; ++i) {
        const std::string tail = "): pulse-" + std::to_string(i) + "</EVENT>\n";
        std::size_t count = 0;
        for (std::size_t pos = out.out.find(tail); pos != std::string::npos;
             pos = out.out.find(tail, pos + 1)) {
            ++count;
        }
        EXPECT_EQ(count, 1u) << "pulse-" << i << "\n" << out.out << out.err;
    }
    EXPECT_EQ(read_file(pulse_file("alpha")), "[]");
}

TEST_F(PollE2E, DropFileIsAnnouncedAgainOnlyAfterItWasTaken) {
    const fs::path proj = tmp() / "proj";
    write_file(proj / ".claude" / "alpha-commune.md", "what I learned");
    // The psyche perch exists (its record); no psyche perch for beta.
    fs::create_directories(perch_dir("alpha-psyche"));
    write_file(info_file("alpha-psyche"),
               InfoJson::create("alpha-psyche", "listen", 1, "1-2", PerchState::Psyche,
                                std::nullopt, std::nullopt)
                   .to_json());
    write_file(proj / ".claude" / "beta-commune.md", "x");

    platform::SpawnSpec spec;
    spec.exe = zarn_exe();
    spec.args = {"poll", "alpha", "listen", "--live"};
    spec.cwd = proj;
    auto pid = platform::start_detached(spec);
    ASSERT_TRUE(pid.ok());
    auto beta = std::async(std::launch::async, [&] {
        platform::SpawnSpec b = spec;
        b.args = {"poll", "beta", "listen", "--live", "--pulse-interval", "2"};
        return platform::run_piped(b, std::nullopt);
    });

    auto undelivered = [] {
        auto rows = peek_all("alpha-psyche", zarnery_dir());
        return rows ? *rows : std::vector<SpooledMessage>{};
    };
    ASSERT_TRUE(eventually([&] { return undelivered().size() == 1; }, 5s));
    const auto first = undelivered()[0];
    EXPECT_EQ(first.from_id, "alpha");
    EXPECT_EQ(first.body.rfind("<EVENT type=\"file_drop\" kind=\"commune\" path=\"", 0), 0u)
        << first.body;
    EXPECT_NE(first.body.find("/proj/.claude/alpha-commune.md\" from=\"alpha\"></EVENT>"),
              std::string::npos);

    // Not taken yet: no second copy however long it waits.
    std::this_thread::sleep_for(slack(6500ms));
    EXPECT_EQ(undelivered().size(), 1u);

    // The wrapper takes it but keeps the file: it is announced again.
    ASSERT_TRUE(mark_delivered("alpha-psyche", {first.id}, zarnery_dir()).ok());
    EXPECT_TRUE(eventually([&] { return undelivered().size() == 1; }, 8s));
    EXPECT_EQ(undelivered().at(0).body, first.body);
    EXPECT_GT(undelivered().at(0).id, first.id);

    EXPECT_TRUE(platform::end_process_guarded(*pid, platform::EndScope::Process));
    EXPECT_TRUE(eventually([&] { return !platform::process_alive(*pid); }, 5s));
    ASSERT_TRUE(beta.get().ok());
    EXPECT_FALSE(fs::exists(perch_dir("beta-psyche")));
}

// A newer installed version: Claude Code's plug-in record names a folder holding a file with the
// running executable's name.
fs::path install_newer(const fs::path& tmp, bool real_copy) {
    const fs::path dir = tmp / "newer";
    fs::create_directories(dir);
    const fs::path exe = dir / zarn_exe().filename();
    if (real_copy) {
        fs::copy_file(zarn_exe(), exe, fs::copy_options::overwrite_existing);
    } else {
        write_file(exe, "not really a program");
    }
    const std::string manifest = R"({"plugins":{"mivo@quorl":[{"installPath":)" +
                                 nlohmann::json(platform::path_to_utf8(dir)).dump() + "}]}}";
    write_file(tmp / "claude" / "plugins" / "installed_plugins.json", manifest);
    platform::env_set("CLAUDE_CONFIG_DIR", platform::path_to_utf8(tmp / "claude"));
    return exe;
}

TEST_F(PollE2E, HandOverDeferralLeavesThePerchUntouched) {
    install_newer(tmp(), false);
    const std::string id = "alpha-psyche";
    fs::create_directories(perch_dir(id));
    const std::string record =
        InfoJson::create(id, "listen", 12345, "1-2", PerchState::Psyche, 99, "/w").to_json();
    write_file(info_file(id), record);

    platform::env_set("ZARN_UNDER_WRAPPER", "1");
    const Outcome r =
        run_zarn({"poll", id, "listen", "--psyche", "--pulse-interval", "5", "--once"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("HANDOFF_DEFER:", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(id), std::string::npos);
    EXPECT_EQ(read_file(info_file(id)), record);
    EXPECT_FALSE(registered(id));
    EXPECT_FALSE(fs::exists(ready_file(id)));
    EXPECT_FALSE(fs::exists(perch_dir(id) / "spool.db"));

    // Outside a wrapper a one-shot run stays in this version.
    platform::env_unset("ZARN_UNDER_WRAPPER");
    const Outcome stay =
        run_zarn({"poll", id, "listen", "--psyche", "--pulse-interval", "1", "--once"});
    EXPECT_EQ(stay.code, 0) << stay.err;
    EXPECT_EQ(stay.out, "PULSE_TRIGGER\n");
}

TEST_F(PollE2E, StreamListenerRerunsInTheNewerVersion) {
    install_newer(tmp(), true);
    platform::SpawnSpec spec;
    spec.exe = zarn_exe();
    spec.args = {"poll", "alpha", "listen", "--session-id", "0b5f3c2e-8a1d-4f6b-9c0e-123456789abc"};
    auto parent = platform::start_detached(spec);
    ASSERT_TRUE(parent.ok());
    ASSERT_TRUE(eventually([&] { return registered("alpha"); }, 10s));
    const auto child = lookup_pid("alpha", zarnery_dir());
    ASSERT_TRUE(child.has_value());
    EXPECT_NE(*child, *parent);
    // The record follows the registration; it names the newer process and keeps the session.
    ASSERT_TRUE(eventually(
        [&] {
            auto rec = read_info_json(info_file("alpha"));
            return rec.ok() && rec->pid == PidValue::numeric(*child);
        },
        5s));
    EXPECT_EQ(read_info_json(info_file("alpha"))->session_id,
              "0b5f3c2e-8a1d-4f6b-9c0e-123456789abc");

    EXPECT_TRUE(platform::end_process_guarded(*child, platform::EndScope::Process));
    EXPECT_TRUE(eventually([&] { return !platform::process_alive(*child); }, 5s));
    EXPECT_TRUE(eventually([&] { return !platform::process_alive(*parent); }, 5s));
}

TEST_F(PollE2E, RecordAndReadyMarkerByKind) {
    platform::env_set("ZARN_SESSION_ID", "11111111-2222-3333-4444-555555555555");
    const Outcome psyche =
        run_zarn({"poll", "alpha-psyche", "listen", "--psyche", "--pulse-interval", "1", "--once"});
    EXPECT_EQ(psyche.out, "PULSE_TRIGGER\n");
    EXPECT_FALSE(fs::exists(ready_file("alpha-psyche")));
    auto rec = read_info_json(info_file("alpha-psyche"));
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ(rec->state, PerchState::Psyche);
    EXPECT_EQ(rec->pid, PidValue::text("BUSY"));  // the listener has ended
    EXPECT_EQ(rec->session_id, "11111111-2222-3333-4444-555555555555");

    const Outcome live = run_zarn({"poll", "alpha", "listen", "--live", "--pulse-interval", "1"});
    EXPECT_EQ(live.out, "PULSE_TRIGGER\n");
    EXPECT_TRUE(fs::exists(ready_file("alpha")));
    auto self = read_info_json(info_file("alpha"));
    ASSERT_TRUE(self.ok());
    EXPECT_EQ(self->state, PerchState::Live);
    EXPECT_TRUE(self->cwd.has_value());

    const Outcome bad = run_zarn({"poll", "../x", "listen", "--once"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err, "invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64}\n");
}

}  // namespace
}  // namespace zarn
