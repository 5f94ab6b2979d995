// `ring` run as a real process: it sends, waits for the answer and prints it as an EVENT line,
// or only sends when the sender's own listener is running, or gives up after its time-out.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "common/home/zarnery.h"
#include "common/messaging/listener.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/process/process_lookup.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "support/e2e.h"
#include "support/test_env.h"
#include "zarn/ring.h"

namespace zarn {
namespace ring_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::DEAD_PID;
using testing::Ran;
using testing::refused_address;
using testing::run_zarn;

class RingE2E : public testing::HomeTest {
  protected:
    fs::path z() { return zarnery_dir(); }

    // The messages waiting in a perch's spool that nobody has taken yet.
    std::vector<SpooledMessage> waiting(const std::string& id) {
        if (!fs::exists(z() / id / "spool.db")) return {};
        return peek_all(id, z()).value();
    }

    // Every row a perch's spool ever held, taken or not.
    std::int64_t rows_ever(const std::string& id) {
        auto db = open_spool(id, z());
        auto st = db->prepare("SELECT COUNT(*) FROM messages");
        EXPECT_TRUE(*st->step());
        return st->column_int64(0);
    }

    // Waits until the question reached `target`'s spool and returns it.
    SpooledMessage question_at(const std::string& target) {
        EXPECT_TRUE(testing::eventually([&] { return !waiting(target).empty(); }, 60s))
            << "no question reached " << target;
        const auto rows = waiting(target);
        return rows.empty() ? SpooledMessage{} : rows.front();
    }
};

TEST_F(RingE2E, TheAnswerArrivesAndIsPrintedAsAnEventLine) {
    enum class From { None, NotRegistered, StaleRegistration };
    struct Case {
        const char* name;
        From from;
    };
    const Case cases[] = {
        {"transient perch", From::None},
        {"own perch without a listener", From::NotRegistered},
        {"own perch whose listener died", From::StaleRegistration},
    };
    for (const auto& c : cases) {
        const std::string target = "bob" + std::to_string(&c - cases);
        const std::string from = "alice" + std::to_string(&c - cases);
        std::vector<std::string> args{"ring", target};
        if (c.from != From::None) args.push_back(from);
        if (c.from == From::StaleRegistration)
            testing::add_registry_row(from, refused_address(), DEAD_PID);

        auto ring = testing::run_zarn_async(args, "what time is it?\n");
        const SpooledMessage q = question_at(target);
        EXPECT_EQ(q.body, "what time is it?") << c.name;
        if (c.from == From::None) {
            EXPECT_EQ(q.from_id.rfind("ring-", 0), 0u) << c.name << ": " << q.from_id;
        } else {
            EXPECT_EQ(q.from_id, from) << c.name;
        }
        // The asker listened before it sent: its registration names a process that runs.
        const auto pid = lookup_pid(q.from_id, z());
        EXPECT_TRUE(pid && is_process_alive(*pid)) << c.name;

        const Ran answer =
            run_zarn({"reply", q.from_id, target}, "noon <sharp> & \"late\"\nsecond line\n");
        EXPECT_EQ(answer.code, 0) << c.name << ": " << answer.err;
        const Ran r = ring.get();
        EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out,
                  "<EVENT type=\"msg\" from=\"" + target +
                      "\">noon &lt;sharp&gt; &amp; &quot;late&quot;<br>second line</EVENT>\n")
            << c.name;
        // Only the word that it waits, and for whom.
        EXPECT_EQ(r.err, "ring: waiting up to 100 s for an answer from " + target + " to " +
                             q.from_id + "\n")
            << c.name;
        // Ended in order: not registered any more, nothing left over; an own perch's folder is
        // kept, a transient one with nothing waiting in it goes.
        EXPECT_FALSE(lookup_address(q.from_id, z()).has_value()) << c.name;
        EXPECT_EQ(fs::is_directory(z() / q.from_id), c.from != From::None) << c.name;
        EXPECT_TRUE(waiting(q.from_id).empty()) << c.name;
        // Between processes only Linux always learns the peer's owner, so only there is the way
        // the answer took fixed: a frame, never a spool row.
        if (!platform::is_windows()) {
            EXPECT_EQ(rows_ever(q.from_id), 0) << c.name;
        }
    }
}

TEST_F(RingE2E, ASenderWhoseListenerRunsOnlySends) {
    // A listener of this test process, which keeps running while ring runs; nobody answers.
    auto listener = Listener::bind("alice", 100ms);
    ASSERT_TRUE(listener.ok()) << listener.error().message;
    const auto start = Clock::now();
    const Ran r = run_zarn({"ask", "bob", "alice"}, "are you there?\n");
    // Far below the wait for an answer: ring did not wait.
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "RING-SENT: alice has a running listener; the answer will arrive there\n");
    EXPECT_EQ(r.err, "");
    const auto rows = waiting("bob");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "alice");
    EXPECT_EQ(rows[0].body, "are you there?");
    // The running listener's registration is untouched.
    EXPECT_EQ(lookup_address("alice", z()), listener->address());
}

TEST_F(RingE2E, NoAnswerTimesOutAndALateAnswerIsKept) {
    const auto start = Clock::now();
    ::testing::internal::CaptureStderr();
    const int code =
        ring_main("bob", std::nullopt, MessageInput{false, "anyone?\n", std::nullopt}, 1500ms);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto took = Clock::now() - start;
    EXPECT_EQ(code, 1);
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 30s);

    const auto rows = waiting("bob");
    ASSERT_EQ(rows.size(), 1u);
    const std::string me = rows[0].from_id;
    // It says what it waits for before it waits, then why it stopped.
    EXPECT_EQ(err,
              "ring: waiting up to 1500 ms for an answer from bob to " + me + "\n" +
                  "RING-TIMEOUT: no answer within 1500 ms; a later answer waits in the spool of " +
                  me + "\n");
    EXPECT_FALSE(lookup_address(me, z()).has_value());
    EXPECT_TRUE(fs::is_directory(z() / me));

    const Ran late = run_zarn({"send", me, "bob"}, "sorry, late\n");
    EXPECT_EQ(late.code, 0) << late.err;
    const auto kept = waiting(me);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].from_id, "bob");
    EXPECT_EQ(kept[0].body, "sorry, late");
}

TEST_F(RingE2E, RefusedInputExitsOneWithoutSending) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string err;
    };
    const Case cases[] = {
        {{"ring", "bob"}, "", "RING-FAILED: pipe the message on standard input\n"},
        {{"ring", "bob"}, "\r\n", "RING-FAILED: the message is empty\n"},
        {{"ring", "../bob"}, "x\n", "RING-FAILED: invalid agent_id '../bob'"},
        {{"ring", "bob", "a b"}, "x\n", "RING-FAILED: invalid agent_id 'a b'"},
        {{"ring", "bob", "bob"}, "x\n", "RING-FAILED: cannot ring bob from itself\n"},
    };
    for (const auto& c : cases) {
        const Ran r = run_zarn(c.args, c.input);
        EXPECT_EQ(r.code, 1) << c.err;
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
    EXPECT_TRUE(waiting("bob").empty());
    EXPECT_FALSE(fs::exists(z() / "bob"));
}

}  // namespace ring_e2e_test
}  // namespace zarn
