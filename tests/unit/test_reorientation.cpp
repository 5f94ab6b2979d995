/*
 * Tests for the step that reorients a session after a clear or compact.
 * inject_reorientation_if_needed is expected to leave the session alone unless the hook input is a
 * plain, non-team session with source "clear" or "compact". When it does act, it prints a
 * SessionStart hook line naming the perch. For a live perch with a well-formed prior id it also
 * sends a FIRE_ECHO_COMMUNE_NOW request to the perch's psyche. The fixture ties perches to this
 * test's parent process and its ZARN_SESSION_ID, and runs each call with stdout and stderr
 * captured.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/host/hook_input.h"
#include "common/host/reorientation.h"
#include "common/host/session_resume.h"
#include "common/messaging/listener.h"
#include "common/messaging/spool.h"
#include "common/process/process_lookup.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/e2e.h"
#include "support/test_env.h"

namespace zarn {
namespace reorientation_test {

using testing::read_file;
using testing::write_file;

// A prior session id of the accepted 8-4-4-4-12 hex shape, so it passes the uuid check and appears
// in the request body.
constexpr const char* PRIOR = "12345678-1234-1234-1234-123456789012";
// The id the hook input and ZARN_SESSION_ID give to the session being reoriented.
constexpr const char* NEW_ID = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// A valid id has exactly 36 characters, with hyphens at fixed places and hex digits of either case
// elsewhere. Trailing characters, including a newline, and non-hex letters such as G or Z make it
// fail.
TEST(ClaudeUuidShape, AcceptsOnlyThe8_4_4_4_12HexForm) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"12345678-1234-1234-1234-123456789012", true},
        {"ABCDEF12-3456-7890-ABCD-EF0123456789", true},
        {"abcdef12-3456-7890-abcd-ef0123456789", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"", false},
        {"12345678-1234-1234-1234-12345678901", false},    // 35
        {"12345678-1234-1234-1234-1234567890123", false},  // 37
        {"123456789-234-1234-1234-123456789012", false},   // no hyphen at 8
        {"1234567Z-1234-1234-1234-123456789012", false},
        {"1234567G-1234-1234-1234-123456789012", false},
        {"12345678-1234-1234-1234-12345678901/", false},
        {"12345678-1234-1234-1234-123456789012\n", false},
        {"1-2", false},  // the synthetic session form is not a Claude id
    };
    for (const auto& c : cases) EXPECT_EQ(is_claude_uuid_shape(c.text), c.ok) << c.text;
}

// The body is built only from a prior id that passes the shape check. Empty text, or text with
// spaces or markup characters, gives nullopt rather than a malformed request.
TEST(FireEchoCommuneBody, CarriesThePriorIdAndTheSourceOrNothing) {
    EXPECT_EQ(build_fire_echo_commune_body(PRIOR, "clear"),
              std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") + PRIOR +
                  " forward_to_self=true source=clear");
    EXPECT_EQ(build_fire_echo_commune_body("ABCDEF12-3456-7890-ABCD-EF0123456789", "compact"),
              "FIRE_ECHO_COMMUNE_NOW prior_session=ABCDEF12-3456-7890-ABCD-EF0123456789 "
              "forward_to_self=true source=compact");
    EXPECT_EQ(build_fire_echo_commune_body("", "clear"), std::nullopt);
    EXPECT_EQ(build_fire_echo_commune_body("x y<EVENT", "clear"), std::nullopt);
}

// Builds hook input for NEW_ID with the given source. `extra` is spliced in before the closing
// brace, so it must begin with a comma.
std::string input_with(const std::string& source, const std::string& extra = "") {
    return "{\"session_id\":\"" + std::string(NEW_ID) + "\",\"source\":\"" + source + "\"" + extra +
           "}";
}

class Reorientation : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        // May be empty where no parent process is visible. Tests that need a perch owned by
        // another process skip in that case.
        claude_ = get_parent_pid();
        // The perch is found by the session id the environment names, which works where no
        // parent process shows (a test started by wine's host-side runner).
        platform::env_set("ZARN_SESSION_ID", NEW_ID);
    }
    // A ready perch of this process's session (or of another when `parent` says so).
    void make_perch(const std::string& id, PerchState state, const std::string& session = NEW_ID,
                    std::optional<std::uint32_t> parent = std::nullopt) {
        // A perch with no `parent` argument is owned by this test's parent process, which is the
        // owner the lookup expects for this session.
        InfoJson info = InfoJson::create(id, "listen", 0, session, state, parent ? parent : claude_,
                                         std::nullopt);
        fs::create_directories(perch_dir(id));
        ASSERT_TRUE(write_info_json(info_file(id), info).ok());
        write_file(ready_file(id), "");
    }
    // Collects what reached the psyche's spool as "from:body" strings. If the spool cannot be
    // read, the list is empty.
    std::vector<std::string> psyche_bodies(const std::string& id) {
        std::vector<std::string> out;
        auto rows = peek_all(id + "-psyche", zarnery_dir());
        if (!rows) return out;
        for (const auto& row : *rows) out.push_back(row.from_id + ":" + row.body);
        return out;
    }
    struct Run {
        bool reoriented = false;
        std::string out, err;
    };
    // stdout and stderr are captured separately, so each test can check that a skipped session
    // printed nothing on either stream.
    Run run(const std::string& input, const std::optional<std::string>& prior = PRIOR) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        Run r;
        r.reoriented = inject_reorientation_if_needed(input, prior);
        r.out = ::testing::internal::GetCapturedStdout();
        r.err = ::testing::internal::GetCapturedStderr();
        return r;
    }
    std::optional<std::uint32_t> claude_;
};

// Every input here must return false and print nothing, even though a live perch for this session
// exists.
TEST_F(Reorientation, GatesThatLeaveTheSessionAlone) {
    make_perch("alpha", PerchState::Live);
    struct Case {
        const char* why;
        std::string input;
        bool team = false;
    };
    const Case cases[] = {
        {"empty input", ""},
        {"not json", "not json"},
        {"a number where the source goes", "{\"source\":1}"},
        {"an agent session", input_with("clear", ",\"agent_type\":\"psyche\"")},
        {"an agent session with an empty type", input_with("clear", ",\"agent_type\":\"\"")},
        {"a team member, even with an empty name", input_with("clear"), true},
        {"startup", input_with("startup")},
        {"resume", input_with("resume")},
        {"capitals", input_with("CLEAR")},
        {"empty source", input_with("")},
        {"no source", "{\"session_id\":\"" + std::string(NEW_ID) + "\"}"},
    };
    for (const auto& c : cases) {
        // Only the presence of the variable marks a team member, so an empty value still counts.
        // It is unset right after each run so it does not reach later cases.
        if (c.team) platform::env_set("CLAUDE_CODE_TEAM_NAME", "");
        Run r = run(c.input);
        platform::env_unset("CLAUDE_CODE_TEAM_NAME");
        EXPECT_FALSE(r.reoriented) << c.why;
        EXPECT_EQ(r.out, "") << c.why;
        EXPECT_EQ(r.err, "") << c.why;
    }
    // No case may have spooled a request to the psyche.
    EXPECT_TRUE(psyche_bodies("alpha").empty());
}

TEST_F(Reorientation, WithoutAPerchOfThisSessionNothingHappens) {
    if (!claude_) GTEST_SKIP() << "no parent process to own a perch";
    // The only perch belongs to another session and to a parent pid offset away from the real one,
    // so nothing points back to this session.
    make_perch("other", PerchState::Live, PRIOR, *claude_ + 100000);
    Run r = run(input_with("clear"));
    EXPECT_FALSE(r.reoriented);
    EXPECT_EQ(r.out, "");
}

// Every kind of perch is reoriented and gets the same printed block, with `live` chosen by its
// state. A request reaches the psyche only for a live perch whose prior id passes the shape check.
// A prior id that fails the check is reported on stderr, while an absent one is skipped quietly.
TEST_F(Reorientation, KindsOfPerchAndPriorId) {
    struct Case {
        const char* why;
        PerchState state;
        std::string source;
        std::optional<std::string> prior;
        std::string err;
        std::vector<std::string> sent;
    };
    const std::string body = std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") + PRIOR +
                             " forward_to_self=true source=";
    const Case cases[] = {
        {"live, clear", PerchState::Live, "clear", PRIOR, "", {"alpha:" + body + "clear"}},
        {"live, compact", PerchState::Live, "compact", PRIOR, "", {"alpha:" + body + "compact"}},
        {"live, no prior id", PerchState::Live, "clear", std::nullopt, "", {}},
        {"live, malformed prior id",
         PerchState::Live,
         "clear",
         std::string("sess-1"),
         "[FIRE-EC] malformed prior_session, skipping\n",
         {}},
        {"live, empty prior id",
         PerchState::Live,
         "clear",
         std::string(""),
         "[FIRE-EC] malformed prior_session, skipping\n",
         {}},
        {"listener", PerchState::Listener, "clear", PRIOR, "", {}},
        {"capsule", PerchState::Capsule, "compact", PRIOR, "", {}},
    };
    for (const auto& c : cases) {
        // Clears every perch and spool, so each case starts from nothing.
        fs::remove_all(zarnery_dir());
        make_perch("alpha", c.state);
        // The psyche perch exists but has no listener, so the request is expected to wait in its
        // spool, where psyche_bodies can read it.
        fs::create_directories(perch_dir("alpha-psyche"));
        Run r = run(input_with(c.source), c.prior);
        const bool live = c.state == PerchState::Live;
        EXPECT_TRUE(r.reoriented) << c.why;
        EXPECT_EQ(r.out, hook_specific_output_line("SessionStart",
                                                   resume::reorientation_block("alpha", live)))
            << c.why;
        EXPECT_EQ(r.err, c.err) << c.why;
        EXPECT_EQ(psyche_bodies("alpha"), c.sent) << c.why;
    }
}

TEST_F(Reorientation, TheEnvironmentsSessionIdFindsItsPerchWithoutRewritingAnyRecord) {
    // Step 5 already put the current id in this session's perch; a ZARN_SESSION_ID inherited
    // from another session's shell must neither move this perch to it nor pick a wrong perch.
    if (!claude_) GTEST_SKIP() << "no parent process to own a perch";
    make_perch("mine", PerchState::Listener, NEW_ID);
    make_perch("theirs", PerchState::Live, PRIOR, *claude_ + 100000);
    platform::env_set("ZARN_SESSION_ID", "99999999-9999-9999-9999-999999999999");
    // An inherited id that no record holds does not pick a perch, and the call resolves to this
    // process's own perch.
    EXPECT_EQ(resolve_agent_id_for_reorientation(), "mine");
    EXPECT_EQ(read_info_json(info_file("mine"))->session_id, NEW_ID);

    // A value held by a record leads to that record's perch, still without a write.
    platform::env_set("ZARN_SESSION_ID", PRIOR);
    EXPECT_EQ(resolve_agent_id_for_reorientation(), "theirs");
    EXPECT_EQ(read_info_json(info_file("mine"))->session_id, NEW_ID);
    EXPECT_EQ(read_info_json(info_file("theirs"))->session_id, PRIOR);

    // An implausible value is not looked up at all.
    platform::env_set("ZARN_SESSION_ID", "../x");
    // The lookup ignores "../x" and resolves as it does for an unknown id.
    EXPECT_EQ(resolve_agent_id_for_reorientation(), "mine");
}

// Checks the order of the two steps: the hook line must already be in stdout when the psyche
// receives its frame. Otherwise the session could see the psyche's reply before its own
// reorientation.
TEST_F(Reorientation, TheLineIsOutBeforeTheRequestReachesThePsyche) {
    make_perch("alpha", PerchState::Live);
    const fs::path out = tmp() / "stdout.txt";
    // Standard output goes to a file for this test and is given back after it, for the tests
    // that run after it in the same program.
    std::fflush(stdout);
    // Saves the real stdout descriptor and puts it back when the scope ends, even if an ASSERT
    // returns early. clearerr resets the error and end-of-file flags that the redirection may have
    // left.
    struct GivenBack {
        int saved = dup(fileno(stdout));
        ~GivenBack() {
            std::fflush(stdout);
            if (saved >= 0) {
                dup2(saved, fileno(stdout));
                close(saved);
            }
            std::clearerr(stdout);
        }
    } given_back;
    ASSERT_NE(std::freopen(platform::path_to_utf8(out).c_str(), "wb", stdout), nullptr);
    auto listener = Listener::bind("alpha-psyche", std::chrono::milliseconds(50));
    ASSERT_TRUE(listener.ok()) << listener.error().message;
    std::string frame, printed_by_then;
    std::atomic<bool> taken{false};
    // Serves in 50 ms slices until a frame is taken or 15 s pass. The handler reads the output
    // file at the moment the frame arrives, which records what had been printed by then.
    std::thread serve([&] {
        testing::eventually(
            [&] {
                listener->serve_one(
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(50),
                    [&](const std::string& text) {
                        printed_by_then = read_file(out);
                        frame = text;
                        taken = true;
                        return true;
                    });
                return taken.load();
            },
            std::chrono::seconds(15));
    });
    const bool reoriented = inject_reorientation_if_needed(input_with("clear"), PRIOR);
    serve.join();
    EXPECT_TRUE(reoriented);
    // A frame sent by "alpha" carries a reply-to header line and ends with a line feed.
    EXPECT_EQ(frame, std::string("__REPLY_TO__:alpha\nFIRE_ECHO_COMMUNE_NOW prior_session=") +
                         PRIOR + " forward_to_self=true source=clear\n");
    EXPECT_EQ(printed_by_then, hook_specific_output_line(
                                   "SessionStart", resume::reorientation_block("alpha", true)));
    // The request went out as a frame, so nothing may also be waiting in the spool.
    EXPECT_TRUE(psyche_bodies("alpha").empty());
}

}  // namespace reorientation_test
}  // namespace zarn
