// The psyche wrapper as a real process with the fake client first on PATH: a message reaches
// Psyche through a resumed session and its REPLY reaches the sender, a commune drop is consumed,
// a signoff ends the wrapper after one final call, and taking `ready` away ends it cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/live/live_perches.h"
#include "common/live/psyche_context.h"
#include "common/live/self_signoff.h"
#include "common/messaging/drop_files.h"
#include "common/messaging/event.h"
#include "common/messaging/pulses.h"
#include "common/messaging/spool.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/fake_claude.h"
#include "support/planted.h"
#include "support/process_reaper.h"
#include "support/test_env.h"
#include "support/wrapper_e2e.h"

namespace zarn {
namespace psyche_wrapper_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::Ran;
using testing::read_file;
using testing::run_zarn;
using testing::write_file;

// Self's own session: the wrapper runs with it in its environment, as `live start` leaves it.
const std::string SELF_UUID = "5d0c1a4e-7b3f-4e2a-9c8d-1f2e3a4b5c6d";

std::string text_of(const json& call, const char* member) {
    return call.value(member, std::string());
}

std::vector<std::string> args_of(const json& call) {
    const auto argv = call["argv"].get<std::vector<std::string>>();
    return {argv.begin() + 1, argv.end()};
}

class PsycheWrapperE2E : public testing::LiveAgentTest {
  protected:
    void SetUp() override {
        LiveAgentTest::SetUp();
        // A Windows session always has its profile folder, and the echo job looks for Self's
        // transcript under it; without it the job stops before it calls the client.
        if (platform::is_windows()) {
            platform::env_set("USERPROFILE", platform::path_to_utf8(tmp() / "user"));
        }

        // Self lives: its record names this test process, which outlives the wrapper.
        testing::plant_self("t", SELF_UUID, project_);
        // The psyche perch as `live start` lays it out before it starts the wrapper.
        ASSERT_TRUE(prepare_psyche_perch("t"));
        ASSERT_TRUE(fs::exists(ready_file("t-psyche")));
    }

    void TearDown() override {
        // The orderly way out, so the inner poll and a client call in flight end with it; only a
        // wrapper that ignores it is ended by force.
        if (wrapper_ && !wrapper_->finished()) {
            std::error_code ec;
            fs::remove(ready_file("t-psyche"), ec);
            (void)wrapper_->wait_exit(30s);
        }
        wrapper_.reset();
        ProjectTest::TearDown();
    }

    void start_wrapper() {
        platform::env_set("ZARN_SESSION_ID", SELF_UUID);
        wrapper_ = std::make_unique<testing::BackgroundZarn>(
            tmp() / "wrapper.out",
            std::vector<std::string>{"_psyche-wrapper", "t", "1", "0", "t-psyche-0-00-00"},
            project_);
        platform::env_unset("ZARN_SESSION_ID");
        const auto pid = wrapper_->pid();
        ASSERT_TRUE(pid.has_value());
        reaper_->track(*pid);
    }

    std::string log() const { return read_file(perch_dir("t-psyche") / "wrapper.log"); }

    // The finished calls whose standard input holds `needle`.
    std::vector<json> calls_with(const std::string& needle) const {
        std::vector<json> out;
        for (const auto& c : fake_->calls()) {
            if (text_of(c, "stdin").find(needle) != std::string::npos) out.push_back(c);
        }
        return out;
    }

    bool has_call_with(const std::string& needle) const { return !calls_with(needle).empty(); }

    // The one fresh session the wrapper started, once its init call finished.
    std::string wait_for_session() const {
        EXPECT_TRUE(eventually([&] { return fake_->sessions().size() == 1; }, 30s)) << log();
        const auto sessions = fake_->sessions();
        return sessions.empty() ? std::string() : sessions[0];
    }

    Ran send(const std::string& to, const std::string& from, const std::string& body) const {
        return run_zarn({"send", to, from}, body, project_);
    }

    std::vector<SpooledMessage> spool_of(const std::string& id) const {
        auto rows = peek_all(id, zarnery_dir());
        return rows ? *rows : std::vector<SpooledMessage>{};
    }

    std::unique_ptr<testing::BackgroundZarn> wrapper_;
};

TEST_F(PsycheWrapperE2E, AMessageIsResumedWithThePulsesShownAndTheReplyReachesTheSender) {
    const std::int64_t due = platform::now_unix() + 3600;
    ASSERT_TRUE(write_back(pulse_file("t"), {AlarmEntry{due, "check the \"build\""}}));
    start_wrapper();
    const std::string uuid = wait_for_session();
    ASSERT_FALSE(uuid.empty());

    ASSERT_EQ(send("t-psyche", "bob", "FAKE_REPLY: pong").code, 0);
    ASSERT_TRUE(eventually([&] { return !spool_of("bob").empty(); }, 30s)) << log();
    const auto to_bob = spool_of("bob");
    ASSERT_EQ(to_bob.size(), 1u);
    EXPECT_EQ(to_bob[0].from_id, "t-psyche");
    EXPECT_EQ(to_bob[0].body, "pong");

    const auto all = fake_->calls();
    ASSERT_FALSE(all.empty());
    // One fresh session, first; everything after resumes it.
    EXPECT_EQ(text_of(all[0], "role"), "init");
    EXPECT_EQ(args_of(all[0]),
              (std::vector<std::string>{"-p", "--session-id", uuid, "--output-format", "json",
                                        "--permission-mode", "acceptEdits"}));
    EXPECT_NE(text_of(all[0], "stdin").find("Self: t; generation: 1; session: t-psyche-0-00-00"),
              std::string::npos)
        << text_of(all[0], "stdin");
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_EQ(args_of(all[i]),
                  (std::vector<std::string>{"-p", "--resume", uuid, "--output-format", "json",
                                            "--permission-mode", "acceptEdits"}))
            << i;
    }
    const auto pong = calls_with("FAKE_REPLY: pong");
    ASSERT_EQ(pong.size(), 1u);
    const std::string input = text_of(pong[0], "stdin");
    EXPECT_NE(input.find(R"(<EVENT type="msg" from="bob">FAKE_REPLY: pong</EVENT>)"),
              std::string::npos)
        << input;
    // The outstanding pulse follows the message as information, quoted as a literal.
    const auto block = input.find("[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]");
    ASSERT_NE(block, std::string::npos) << input;
    EXPECT_NE(
        input.find("  epoch " + std::to_string(due) + ": \"check the \\\"build\\\"\"\n", block),
        std::string::npos)
        << input;
    EXPECT_NE(input.find("[/PASSIVE_CONTEXT]", block), std::string::npos);

    for (const auto& c : all) {
        // Psyche's hooks would take Self's perch for their own.
        EXPECT_TRUE(c["env"]["ZARN_SESSION_ID"].is_null()) << c.dump();
        EXPECT_EQ(c["env"]["ZARN_SKIP_RESUME"], "1");
        EXPECT_TRUE(fs::equivalent(platform::u8path(text_of(c, "cwd")), psyche_dir()));
        EXPECT_EQ(text_of(c, "name"), "claude");
    }
    EXPECT_NE(log().find("[MARKER] REPLY to bob: 4 chars"), std::string::npos) << log();
    EXPECT_FALSE(wrapper_->finished());
}

TEST_F(PsycheWrapperE2E, ACommuneDropIsShownToPsycheAndDeleted) {
    start_wrapper();
    ASSERT_FALSE(wait_for_session().empty());

    const fs::path drop = project_ / ".claude" / "t-commune.md";
    write_file(drop, "wrote the parser\nfixed the cap & more");
    // Announced as Self's listener announces it, so that the wrapper meets the path in the
    // form the listener writes (forward slashes on Windows too, with the drive letter).
    const auto found = scan_drop_files(project_, "t");
    ASSERT_EQ(found.size(), 1u);
    const std::string path = found[0].path;
    ASSERT_EQ(send("t-psyche", "t", compose_file_drop_event(found[0].kind, path, "t")).code, 0);

    // The wrapper logs the drop as consumed just after deleting it: waiting for the line
    // covers both.
    const std::string consumed = "[FILE-DROP] consumed kind=commune path=" + path + " (deleted)";
    ASSERT_TRUE(eventually([&] { return log().find(consumed) != std::string::npos; }, 30s))
        << log();
    EXPECT_FALSE(fs::exists(drop));
    const auto communes = calls_with("<EVENT type=\"commune\" timestamp=\"");
    ASSERT_EQ(communes.size(), 1u);
    EXPECT_NE(
        text_of(communes[0], "stdin").find(">wrote the parser<br>fixed the cap &amp; more</EVENT>"),
        std::string::npos)
        << text_of(communes[0], "stdin");
    // The drop envelope itself is a control message, never a turn of its own.
    EXPECT_FALSE(has_call_with("file_drop"));
}

// A drop file a repository or another user planted, announced as Self's would be: the wrapper
// reads nothing of it, gives Psyche nothing of it, folds nothing and leaves it; its log says why.
TEST_F(PsycheWrapperE2E, APlantedDropFileIsRejectedAndLeftWhereItIs) {
    write_file(ctx_md_path("t"), "ctx\n");
    start_wrapper();
    ASSERT_FALSE(wait_for_session().empty());
    std::string left_out;
    std::vector<std::string> secrets;
    for (const auto kind : testing::plants(&left_out)) {
        const fs::path drop = project_ / ".claude" / "t-commune.md";
        const auto planted = testing::plant(kind, drop, tmp() / "user");
        secrets.push_back(planted.secret);
        const std::string path = to_forward_slash(drop);
        ASSERT_EQ(send("t-psyche", "t", compose_file_drop_event("commune", path, "t")).code, 0);
        const std::string line =
            "[FILE-DROP] rejected kind=commune path=" + path + " (" + planted.reason + ")\n";
        EXPECT_TRUE(eventually([&] { return log().find(line) != std::string::npos; }, 30s))
            << planted.name << ":\n"
            << log();
        EXPECT_TRUE(testing::still_there(planted, drop)) << planted.name;
    }
    EXPECT_FALSE(wrapper_->finished());
    for (const auto& secret : secrets) {
        EXPECT_FALSE(has_call_with(secret)) << secret;
        EXPECT_EQ(read_file(ctx_md_path("t")).find(secret), std::string::npos) << secret;
    }
    EXPECT_FALSE(has_call_with("<EVENT type=\"commune\""));
    if (!left_out.empty()) GTEST_SKIP() << "the other cases passed; left out: " << left_out;
}

TEST_F(PsycheWrapperE2E, AStaleSignoffIsDiscardedAndALaterOneEndsTheWrapperAfterOneFinalCall) {
    // Left over from an earlier generation: it must not end the new wrapper at its first poll.
    ASSERT_EQ(
        send("t-psyche", "t", compose_init_signoff_payload("2024-01-01T00:00:00+00:00", "stale"))
            .code,
        0);
    ASSERT_EQ(spool_of("t-psyche").size(), 1u);
    start_wrapper();
    ASSERT_FALSE(wait_for_session().empty());
    ASSERT_TRUE(eventually([&] {
        return log().find("discarded 1 stale INIT_SIGNOFF(s)") != std::string::npos;
    })) << log();
    // A few pulses pass while the stale signoff would have been taken.
    ASSERT_TRUE(eventually([&] { return calls_with("PULSE_TRIGGER").size() >= 2; }, 30s)) << log();
    EXPECT_FALSE(wrapper_->finished());
    EXPECT_FALSE(has_call_with("FINAL COMMUNE:<br>stale"));

    const std::string envelope =
        compose_init_signoff_payload(format_timestamp(), "first line\nsecond line");
    ASSERT_EQ(send("t-psyche", "t", envelope).code, 0);
    const auto ended = wrapper_->wait_exit(60s);
    ASSERT_TRUE(ended.has_value()) << log();
    EXPECT_EQ(ended->code, 0) << ended->err;

    const auto finals = calls_with("type=\"init_signoff\"");
    ASSERT_EQ(finals.size(), 1u);
    const std::string input = text_of(finals[0], "stdin");
    // The envelope reaches Psyche on one line, its line break carried as "<br>".
    const std::string line = input.substr(0, input.find('\n'));
    EXPECT_NE(line.find("FINAL COMMUNE:<br>first line<br>second line</EVENT>"), std::string::npos)
        << input;
    // The final call is the last one.
    EXPECT_EQ(fake_->calls().back()["pid"], finals[0]["pid"]);
    EXPECT_NE(log().find("[PSYCHE] final run done, wrapper exiting"), std::string::npos) << log();
    EXPECT_FALSE(fs::exists(ready_file("t-psyche")));
    EXPECT_TRUE(fs::exists(ready_file("t")));
}

TEST_F(PsycheWrapperE2E, RemovingReadyEndsTheWrapperWithOnlyThePsychePerchSoftStopped) {
    start_wrapper();
    ASSERT_FALSE(wait_for_session().empty());
    // A marker only the soft stop removes, so the clean-up shows apart from the test's own removal.
    for (const char* id : {"t", "t-psyche"}) write_file(perch_dir(id) / ".idle-ready", "");
    const std::string self_record = read_file(info_file("t"));

    fs::remove(ready_file("t-psyche"));
    const auto ended = wrapper_->wait_exit(60s);
    ASSERT_TRUE(ended.has_value()) << log();
    EXPECT_EQ(ended->code, 0) << ended->err;
    EXPECT_FALSE(fs::exists(perch_dir("t-psyche") / ".idle-ready"));
    EXPECT_TRUE(fs::exists(info_file("t-psyche")));
    EXPECT_TRUE(fs::exists(ready_file("t")));
    EXPECT_TRUE(fs::exists(perch_dir("t") / ".idle-ready"));
    EXPECT_EQ(read_file(info_file("t")), self_record);
}

// An echo commune costs a paid job and briefs Psyche on a transcript: only Self may ask for one.
// The same request from anyone else is an ordinary message for Psyche.
TEST_F(PsycheWrapperE2E, AnEchoCommuneRequestIsActedOnOnlyFromSelf) {
    start_wrapper();
    ASSERT_FALSE(wait_for_session().empty());
    const auto request = [](const std::string& uuid) {
        return "FIRE_ECHO_COMMUNE_NOW prior_session=" + uuid + " forward_to_self=true source=clear";
    };
    const std::string theirs = "0badc0de-0000-4000-8000-000000000001";
    const std::string selfs = "5e1f0000-0000-4000-8000-000000000002";

    ASSERT_EQ(send("t-psyche", "mallory", request(theirs)).code, 0);
    ASSERT_TRUE(eventually([&] { return has_call_with(request(theirs)); }, 30s)) << log();
    const auto seen = calls_with(request(theirs));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(text_of(seen[0], "role"), "resume");
    EXPECT_NE(text_of(seen[0], "stdin")
                  .find("<EVENT type=\"msg\" from=\"mallory\">" + request(theirs) + "</EVENT>"),
              std::string::npos)
        << text_of(seen[0], "stdin");
    EXPECT_NE(log().find("[FIRE-EC] request not sent by Self"), std::string::npos) << log();

    // Self's own request, after it in the same queue, starts the one job.
    ASSERT_EQ(send("t-psyche", "t", request(selfs)).code, 0);
    const std::string started = "[ECHO-FIRE] started _echo-commune pid=";
    ASSERT_TRUE(eventually([&] { return log().find(started) != std::string::npos; }, 30s)) << log();
    const std::string text = log();
    const auto at = text.find(started) + started.size();
    const std::uint32_t job = static_cast<std::uint32_t>(std::stoul(text.substr(at)));
    reaper_->track(job);
    ASSERT_TRUE(eventually([&] { return !platform::process_alive(job); }, 60s)) << log();

    EXPECT_NE(text.find("[FIRE-EC] spawning _echo-commune --force prior_session=" + selfs),
              std::string::npos)
        << text;
    EXPECT_EQ(log().find("_echo-commune --force prior_session=" + theirs), std::string::npos)
        << log();
    EXPECT_EQ(log().find(started, at), std::string::npos) << "a second job started:\n" << log();
    EXPECT_FALSE(has_call_with(request(selfs))) << "Self's request is never a turn of its own";
}

// Self's process ends while the wrapper runs: the wrapper has the forced echo commune brief
// Psyche, then hands Psyche the signoff, and ends once Self is still gone after the grace.
TEST_F(PsycheWrapperE2E, WhenSelfsProcessIsGoneTheWrapperBriefsPsycheSignsOffAndEnds) {
    // Self's process: a real one the test can end, here a listener of another perch.
    auto self_process = testing::start_listener("u", tmp() / "u.out");
    const auto self_pid = self_process->pid();
    ASSERT_TRUE(self_pid.has_value());
    reaper_->track(*self_pid);
    ASSERT_TRUE(write_info_json(
        info_file("t"), InfoJson::create("t", "listen", *self_pid, SELF_UUID, PerchState::Live,
                                         *self_pid, platform::path_to_utf8(project_))));
    const fs::path config = tmp() / "claude";
    platform::env_set("CLAUDE_CONFIG_DIR", platform::path_to_utf8(config));
    start_wrapper();
    ASSERT_FALSE(wait_for_session().empty());
    ASSERT_TRUE(eventually([&] { return has_call_with("PULSE_TRIGGER"); }, 30s)) << log();
    EXPECT_EQ(log().find("orphan"), std::string::npos) << log();

    // What Self's session did, for the brief. Nothing briefs Psyche while Self lives here (no
    // idle sentinel for the cadence, no request from Self), and the wrapper may take Self for
    // gone the moment it ends: so it is written before.
    testing::write_file(
        config / "projects" / encode_project_path(project_) / (std::string(SELF_UUID) + ".jsonl"),
        R"({"timestamp":"2024-04-20T08:00:01Z","type":"assistant",)"
        R"("message":{"content":[{"type":"text","text":"wrote the parser"}]}})"
        "\n");
    const auto gone_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    self_process->kill();
    const auto ended = wrapper_->wait_exit(60s);
    ASSERT_TRUE(ended.has_value()) << log();
    EXPECT_EQ(ended->code, 0) << ended->err;

    // Windows hands a dead process's id to a new process readily; when that happened within the
    // grace, the wrapper rightly took Self for back and this run did not go the orphan road to
    // its end. Linux does not reuse the id that soon.
    if (platform::is_windows() && log().find("recovered during grace period") != std::string::npos)
        GTEST_SKIP() << "Self's pid named a new process within the grace:\n" << log();

    // The forced brief ran once, after Self was gone.
    std::vector<json> jobs;
    for (const auto& c : fake_->calls()) {
        if (text_of(c, "role") == "echo") jobs.push_back(c);
    }
    ASSERT_EQ(jobs.size(), 1u) << log();
    EXPECT_GE(jobs[0]["start"].get<std::int64_t>(), gone_at);

    // Psyche's spool holds the brief, then the signoff, which no wrapper took any more.
    const auto rows = spool_of("t-psyche");
    const auto find = [&](const std::string& needle) {
        return std::find_if(rows.begin(), rows.end(), [&](const SpooledMessage& m) {
            return m.body.find(needle) != std::string::npos;
        });
    };
    const auto brief = find("<EVENT type=\"echo_commune\"");
    const auto signoff = find("<EVENT type=\"init_signoff\"");
    ASSERT_NE(brief, rows.end());
    ASSERT_NE(signoff, rows.end());
    EXPECT_LT(brief->id, signoff->id);
    EXPECT_FALSE(has_call_with("type=\"init_signoff\""));

    const std::string text = log();
    const auto fired = text.find("[ECHO-FIRE] orphan-path: exit=0");
    const auto confirmed = text.find("Self parent confirmed gone after grace period");
    ASSERT_NE(fired, std::string::npos) << text;
    ASSERT_NE(confirmed, std::string::npos) << text;
    EXPECT_LT(fired, confirmed);
    EXPECT_NE(text.find("orphan confirmed, breaking inner-poll loop", confirmed), std::string::npos)
        << text;
    EXPECT_FALSE(fs::exists(ready_file("t-psyche")));
}

}  // namespace psyche_wrapper_e2e_test
}  // namespace zarn
