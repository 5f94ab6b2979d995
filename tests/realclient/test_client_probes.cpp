// What the tool relies on of the real client's command line, checked against the pinned client
// with the model stub behind it: the JSON answer of print mode, resuming a session, the error for
// a session that does not exist, and where the transcript goes.
#include <gtest/gtest.h>

#include "common/home/zarnery.h"
#include "real_client.h"

namespace zarn::testing {
namespace client_probes_test {

using nlohmann::json;

const std::vector<std::string> PSYCHE_TAIL = {"--output-format", "json", "--permission-mode",
                                              "acceptEdits"};

std::vector<std::string> with_tail(std::vector<std::string> head) {
    head.insert(head.end(), PSYCHE_TAIL.begin(), PSYCHE_TAIL.end());
    return head;
}

// The answer is one JSON document with the members the wrapper and the echo job read.
void expect_answer(const ClientRun& run, const std::string& session, const std::string& text) {
    ASSERT_EQ(run.code, 0) << run.err;
    const json answer = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << run.out;
    EXPECT_EQ(answer.value("type", ""), "result");
    ASSERT_TRUE(answer.contains("is_error") && answer["is_error"].is_boolean());
    EXPECT_FALSE(answer["is_error"].get<bool>());
    EXPECT_EQ(answer.value("result", ""), text);
    EXPECT_EQ(answer.value("session_id", ""), session);
}

TEST_F(RealClientTest, PsycheFirstTurnThenResumeCarriesTheEarlierTurnAndKeepsTheTranscript) {
    script(json::array({{{"last_user", "FIRST-TURN-ALPHA"}, {"text", "answer one"}},
                        {{"last_user", "SECOND-TURN-BETA"}, {"text", "answer two"}}}));
    const std::string u = fresh_uuid();

    const ClientRun first = run_client(with_tail({"-p", "--session-id", u}), "FIRST-TURN-ALPHA");
    expect_answer(first, u, "answer one");
    const ClientRun second = run_client(with_tail({"-p", "--resume", u}), "SECOND-TURN-BETA");
    expect_answer(second, u, "answer two");

    // Both turns go out under the session's own id, so the stub can tell sessions apart.
    const auto calls = messages_requests(u);
    ASSERT_FALSE(calls.empty());
    const StubRequest& last = calls.back();
    EXPECT_NE(last.all_text().find("SECOND-TURN-BETA"), std::string::npos);
    EXPECT_NE(last.all_text().find("FIRST-TURN-ALPHA"), std::string::npos)
        << "the resumed call does not carry the first turn";
    EXPECT_NE(last.all_text().find("answer one"), std::string::npos);

    const fs::path transcript =
        config_dir() / "projects" / encode_project_path(project()) / (u + ".jsonl");
    EXPECT_TRUE(fs::exists(transcript)) << transcript;
}

// The wrapper takes this exit code and text for "the session is gone" and starts afresh.
TEST_F(RealClientTest, ResumingAnUnknownSessionFailsWithNoConversationFound) {
    const std::string u = fresh_uuid();
    const ClientRun run = run_client(with_tail({"-p", "--resume", u}), "hello");
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "") << "even with JSON output asked for, nothing goes to standard output";
    EXPECT_NE(run.err.find("No conversation found with session ID: " + u), std::string::npos)
        << "stderr: " << run.err << "\nstdout: " << run.out;
    EXPECT_TRUE(messages_requests(u).empty())
        << "the model was asked for a session that does not exist";
}

}  // namespace client_probes_test
}  // namespace zarn::testing
