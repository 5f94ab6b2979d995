// The listener as a real process: messages over the socket and from the spool, one-shot runs, pulse
// triggers, timed pulses, drop-file announcements and the hand-over paths.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/messaging/event.h"
#include "common/messaging/pulses.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/session/recorded_start.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/test_env.h"
#include "support/wine_start.h"
#include "zarn/send.h"

namespace zarn {
namespace poll_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fake_exe;
using testing::HomeTest;
using testing::read_file;
using testing::write_file;
using testing::zarn_exe;

using testing::BackgroundZarn;
using testing::eventually;
using testing::msg_line;
using testing::run_zarn;
using testing::run_zarn_async;
using Outcome = testing::Ran;

bool registered(const std::string& id) {
    return lookup_address(id, zarnery_dir()).has_value();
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
        ASSERT_TRUE(testing::wait_for_listener(target));
        auto route = deliver_message(target, c.from, c.body);
        ASSERT_TRUE(route.ok()) << route.error().message;
        // Under wine, naming the owner of another process's connection can outlast the
        // sender's wait, so the message may take the spool; the printed line must not differ.
        if (!platform::is_windows()) {
            EXPECT_EQ(*route, DeliveryRoute::Frame);
        }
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
    ASSERT_TRUE(testing::wait_for_listener("alpha"));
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
    auto r = testing::run_child(spec, std::nullopt);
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
    // A stream listener, ended once every pulse was printed: a pulse interval as its life would
    // end it early wherever starting twenty processes is slow.
    auto listener = testing::start_listener("alpha", tmp() / "alpha.out");
    constexpr int N = 20;
    std::vector<std::future<Outcome>> adds;
    for (int i = 0; i < N; ++i) {
        adds.push_back(std::async(std::launch::async, [i] {
            return run_zarn({"new-alarm", "alpha", i % 2 ? "+0m" : "+-1m", "--",
                             std::string("pulse-").append(std::to_string(i))});
        }));
    }
    for (auto& a : adds) {
        const Outcome r = a.get();
        EXPECT_EQ(r.code, 0) << r.err;
    }
    const auto times_printed = [&](int i) {
        const std::string out = listener->output();
        const std::string tail =
            std::string("): pulse-").append(std::to_string(i)).append("</EVENT>\n");
        std::size_t count = 0;
        for (std::size_t pos = out.find(tail); pos != std::string::npos;
             pos = out.find(tail, pos + 1)) {
            ++count;
        }
        return count;
    };
    EXPECT_TRUE(eventually(
        [&] {
            for (int i = 0; i < N; ++i) {
                if (times_printed(i) == 0) return false;
            }
            return true;
        },
        std::chrono::seconds(120)));
    EXPECT_TRUE(eventually([] { return read_file(pulse_file("alpha")) == "[]"; }));
    listener->kill();
    for (int i = 0; i < N; ++i)
        EXPECT_EQ(times_printed(i), 1u) << "pulse-" << i << "\n" << listener->output();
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

    // A short repeat interval, so the test sees repeats fall due without waiting seconds.
    constexpr auto REPEAT = 200ms;
    platform::env_set("ZARN_TEST_DROP_REPEAT_MS", std::to_string(REPEAT.count()));
    BackgroundZarn alpha(tmp() / "alpha.out",
                         {"poll", "alpha", "listen", "--live", "--timeout", "50"}, proj);
    auto beta = run_zarn_async({"poll", "beta", "listen", "--live", "--pulse-interval", "2"},
                               std::nullopt, proj);

    auto undelivered = [] {
        auto rows = peek_all("alpha-psyche", zarnery_dir());
        return rows ? *rows : std::vector<SpooledMessage>{};
    };
    ASSERT_TRUE(eventually([&] { return undelivered().size() == 1; }));
    const auto first = undelivered()[0];
    EXPECT_EQ(first.from_id, "alpha");
    EXPECT_EQ(first.body.rfind("<EVENT type=\"file_drop\" kind=\"commune\" path=\"", 0), 0u)
        << first.body;
    EXPECT_NE(first.body.find("/proj/.claude/alpha-commune.md\" from=\"alpha\"></EVENT>"),
              std::string::npos);

    // A spooled message printed by the listener: each one printed after another shows a whole
    // turn of its loop, drop-file look included, after the earlier one was printed.
    int probes = 0;
    const auto probe = [&] {
        const std::string body = "probe-" + std::to_string(probes++);
        if (!spool_message("alpha", "tester", body, zarnery_dir()).ok()) return false;
        const std::string want = msg_line("tester", body);
        return alpha.wait_for_line([&](const std::string& l) { return l + "\n" == want; }, 10s)
            .has_value();
    };
    // Not taken yet: no second copy, however many times a repeat falls due. Probing until well
    // past several repeat intervals, then twice more, proves the listener looked again after
    // that time.
    const auto due = std::chrono::steady_clock::now() + 3 * REPEAT;
    while (std::chrono::steady_clock::now() < due) ASSERT_TRUE(probe()) << alpha.output();
    ASSERT_TRUE(probe() && probe()) << alpha.output();
    EXPECT_EQ(undelivered().size(), 1u);

    // The wrapper takes it but keeps the file: it is announced again.
    ASSERT_TRUE(mark_delivered("alpha-psyche", {first.id}, zarnery_dir()).ok());
    EXPECT_TRUE(eventually([&] { return undelivered().size() == 1; }));
    EXPECT_EQ(undelivered().at(0).body, first.body);
    EXPECT_GT(undelivered().at(0).id, first.id);

    alpha.kill();
    EXPECT_TRUE(alpha.finished());
    const Outcome b = beta.get();
    EXPECT_EQ(b.code, 0) << b.err;
    EXPECT_FALSE(fs::exists(perch_dir("beta-psyche")));
}

// A newer installed version: Claude Code's plug-in record names a version folder newer than this
// build holding, under the running executable's name, a build that answers as that version.
fs::path install_newer(const fs::path& tmp) {
    const fs::path dir = tmp / "mivo" / testing::NEXT_VERSION;
    fs::create_directories(dir);
    const fs::path exe = dir / zarn_exe().filename();
    fs::copy_file(testing::next_build_exe(), exe, fs::copy_options::overwrite_existing);
    const std::string manifest = R"({"plugins":{"mivo@quorl":[{"installPath":)" +
                                 nlohmann::json(platform::path_to_utf8(dir)).dump() + "}]}}";
    write_file(tmp / "claude" / "plugins" / "installed_plugins.json", manifest);
    platform::env_set("CLAUDE_CONFIG_DIR", platform::path_to_utf8(tmp / "claude"));
    return exe;
}

TEST_F(PollE2E, HandOverDeferralLeavesThePerchUntouched) {
    install_newer(tmp());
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

    // A wrapper that looked in the same turn spares its poll the look: the poll stays.
    platform::env_set("ZARN_WRAPPER_LOOKED", "1");
    const Outcome looked =
        run_zarn({"poll", id, "listen", "--psyche", "--pulse-interval", "1", "--once"});
    EXPECT_EQ(looked.code, 0) << looked.err;
    EXPECT_EQ(looked.out, "PULSE_TRIGGER\n");
    platform::env_unset("ZARN_WRAPPER_LOOKED");

    // Outside a wrapper a one-shot run stays in this version.
    platform::env_unset("ZARN_UNDER_WRAPPER");
    const Outcome stay =
        run_zarn({"poll", id, "listen", "--psyche", "--pulse-interval", "1", "--once"});
    EXPECT_EQ(stay.code, 0) << stay.err;
    EXPECT_EQ(stay.out, "PULSE_TRIGGER\n");
}

TEST_F(PollE2E, StreamListenerRerunsInTheNewerVersion) {
    install_newer(tmp());
    BackgroundZarn parent(tmp() / "alpha.out", {"poll", "alpha", "listen", "--session-id",
                                                "0b5f3c2e-8a1d-4f6b-9c0e-123456789abc"});
    ASSERT_TRUE(parent.pid().has_value());
    // The record follows the registration; it names the newer process and keeps the session.
    const auto child = testing::wait_for_listener("alpha", 15s, parent.pid());
    ASSERT_TRUE(child.has_value());
    EXPECT_NE(child->pid, *parent.pid());
    EXPECT_EQ(read_info_json(info_file("alpha"))->session_id,
              "0b5f3c2e-8a1d-4f6b-9c0e-123456789abc");

    EXPECT_TRUE(platform::end_process_guarded(child->pid, platform::EndScope::Process));
    EXPECT_TRUE(eventually([&] { return !platform::process_alive(child->pid); }, 5s));
    EXPECT_TRUE(parent.wait_exit(5s).has_value()) << "the older listener outlived its re-run";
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
    // The Claude Code process the record names (here this test) has its start beside it. Only
    // Windows may find no such process above a listener started outside a session.
    if (!platform::is_windows()) {
        ASSERT_TRUE(self->parent_pid);
    }
    if (self->parent_pid) {
        EXPECT_EQ(read_start_record(client_start_file(perch_dir("alpha")), *self->parent_pid),
                  platform::process_start_time(*self->parent_pid));
    }

    const Outcome bad = run_zarn({"poll", "../x", "listen", "--once"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err, "invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64}\n");
}

// A stream listener serves its perch only while the perch is its own: once the ready marker is
// gone (a soft stop), the whole folder is gone, or the record names another listener, it ends by
// itself rather than taking messages nobody will read.
TEST_F(PollE2E, StreamListenerEndsWhenItsPerchIsNoLongerItsOwn) {
    struct Case {
        const char* name;
        std::function<void(const std::string& id)> take_away;
    };
    const Case cases[] = {
        {"ready marker removed", [](const std::string& id) { fs::remove(ready_file(id)); }},
        {"perch folder removed", [](const std::string& id) { fs::remove_all(perch_dir(id)); }},
        {"record rewritten naming another process",
         [](const std::string& id) {
             auto record = read_info_json(info_file(id));
             ASSERT_TRUE(record.ok());
             record->pid = PidValue::numeric(static_cast<std::uint32_t>(platform::current_pid()));
             ASSERT_TRUE(write_info_json(info_file(id), *record).ok());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (platform::is_windows() && std::string_view(c.name) == "perch folder removed") {
            // Windows does not remove a folder while a file in it is open, and the running
            // listener holds its spool open: the folder cannot go while it listens.
            std::printf("skipped: %s (an open spool keeps its folder on Windows)\n", c.name);
            continue;
        }
        const std::string id = std::string("stream").append(std::to_string(&c - cases));
        auto listener = testing::start_listener(id, tmp() / (id + ".out"), {"--timeout", "100"});
        // Its loop runs (and watches the perch) once it has printed a spooled message.
        ASSERT_TRUE(spool_message(id, "tester", "hello", zarnery_dir()).ok());
        ASSERT_TRUE(listener->wait_for_line(
            [](const std::string& l) { return l + "\n" == msg_line("tester", "hello"); }));

        c.take_away(id);
        const auto ended = listener->wait_exit(10s);
        ASSERT_TRUE(ended.has_value()) << "the listener kept running";
        EXPECT_EQ(ended->code, 0) << ended->err;
        EXPECT_FALSE(registered(id));
    }
}

}  // namespace poll_e2e_test
}  // namespace zarn
