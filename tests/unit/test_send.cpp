/*
 * Tests how messages are delivered and how the send and reply commands behave. deliver_message
 * sends a frame to a registered listener when one takes it, and otherwise writes a row to the
 * target's spool. Unreachable registrations are pruned only in the case the table marks.
 * BackgroundListener serves frames on its own thread and keeps each text it takes. DeliveryTest
 * reads spool rows, including the deferred flag, straight from SQL, and inserts registry rows by
 * hand. SendCommandTest runs send_main and reply_main with MessageInput and checks exit codes and
 * stderr. Every id is checked before it is used in a path.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/messaging/listener.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "platform/fs.h"
#include "platform/socket.h"
#include "support/e2e.h"
#include "support/shortcuts.h"
#include "support/spool_drains.h"
#include "support/test_env.h"
#include "zarn/send.h"

namespace zarn {
namespace send_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Never a live process: above INT_MAX on POSIX, not a multiple of four on Windows.
constexpr std::uint32_t DEAD_PID = 4294967291u;

// This test's own pid, used wherever a process known to be alive is needed.
std::uint32_t self_pid() {
    return static_cast<std::uint32_t>(platform::current_pid());
}

// The defaulted == lets whole vectors of rows be compared in one EXPECT.
struct SpoolRow {
    std::string from, body;
    std::int64_t deferred;
    bool operator==(const SpoolRow&) const = default;
};

// A listener in a thread of its own that keeps every frame it takes.
class BackgroundListener {
  public:
    explicit BackgroundListener(const std::string& id)
        : listener_(Listener::bind(id, 100ms).value()) {
        thread_ = std::thread([this] {
            // Kept before the acknowledgement, so a sender that saw its frame taken finds it here.
            while (!stop_) {
                // Each serve_one call waits at most 100 ms, so the loop sees stop_ within about
                // that long.
                listener_.serve_one(Clock::now() + 100ms, [this](const std::string& t) {
                    std::lock_guard<std::mutex> lock(mu_);
                    texts_.push_back(t);
                    return true;
                });
            }
        });
    }
    // stop_ is set before the join so the thread leaves its loop. Without that, the join would
    // never return.
    ~BackgroundListener() {
        stop_ = true;
        thread_.join();
    }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> lock(mu_);
        return texts_;
    }
    const std::string& address() const { return listener_.address(); }

  private:
    Listener listener_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::string> texts_;
    std::thread thread_;
};

using testing::refused_address;

class DeliveryTest : public testing::HomeTest {
  protected:
    fs::path z() { return zarnery_dir(); }

    // Returns an empty list when no spool.db file exists, so "nothing spooled" can be checked
    // without opening a spool. Rows come back ordered by id.
    std::vector<SpoolRow> spooled(const std::string& id) {
        std::vector<SpoolRow> out;
        if (!fs::exists(z() / id / "spool.db")) return out;
        auto db = open_spool(id, z());
        auto st = db->prepare("SELECT from_id, body, deferred FROM messages ORDER BY id");
        while (*st->step())
            out.push_back({st->column_text(0), st->column_text(1), st->column_int64(2)});
        return out;
    }

    // INSERT OR REPLACE lets a test overwrite an id's registration. The fourth column always gets
    // the fixed text 'then'.
    void registry_row(const std::string& id, const std::string& address, std::uint32_t pid) {
        auto db = open_registry(z());
        ASSERT_TRUE(db->prepare("INSERT OR REPLACE INTO agents VALUES (?1, ?2, ?3, 'then')")
                        ->bind(1, id)
                        .bind(2, address)
                        .bind(3, std::int64_t{pid})
                        .run()
                        .ok());
    }
};

// Each unreachable case must end in the spool quickly, within 5 s. The registration is removed
// only when there was none to begin with, or when the address refused and the registered pid is
// dead. Unparseable and remote addresses are kept.
TEST_F(DeliveryTest, UnreachableTargetsFallBackToTheSpool) {
    struct Case {
        std::string name;
        std::optional<std::string> address;  // none: no registration
        std::uint32_t pid;
        bool row_stays;
    };
    const Case cases[] = {
        {"no registration", std::nullopt, 0, false},
        {"address that does not parse", std::string("not-an-address"), DEAD_PID, true},
        {"address off this machine", std::string("192.0.2.1:9"), DEAD_PID, true},
        {"refused, registered process gone", refused_address(), DEAD_PID, false},
        {"refused, registered process alive", refused_address(), self_pid(), true},
    };
    for (const auto& c : cases) {
        // The case's index makes the target names t0, t1 and so on, so each case has a spool of
        // its own.
        const std::string target = std::string("t").append(std::to_string(&c - cases));
        if (c.address) registry_row(target, *c.address, c.pid);
        const auto start = Clock::now();
        auto route = deliver_message(target, "alice", "hello " + c.name);
        ASSERT_TRUE(route.ok()) << c.name << ": " << route.error().message;
        EXPECT_EQ(*route, DeliveryRoute::Spool) << c.name;
        EXPECT_LT(Clock::now() - start, 5s) << c.name;
        EXPECT_EQ(spooled(target), (std::vector<SpoolRow>{{"alice", "hello " + c.name, 0}}))
            << c.name;
        EXPECT_TRUE(fs::exists(z() / target / ".has-messages")) << c.name;
        EXPECT_EQ(lookup_address(target, z()).has_value(), c.row_stays) << c.name;
    }
}

TEST_F(DeliveryTest, AListeningTargetTakesTheFrameAndNothingIsSpooled) {
    BackgroundListener l("bob");
    // A named sender adds a __REPLY_TO__ line. An empty sender adds none, and every frame ends
    // with a line feed.
    ASSERT_EQ(*deliver_message("bob", "alice", "hi\nthere"), DeliveryRoute::Frame);
    ASSERT_EQ(*deliver_message("bob", "", "anonymous"), DeliveryRoute::Frame);
    // The form without a result is checked only through what the listener received.
    deliver_body_anonymous("bob", "via the no-result form");
    EXPECT_EQ(l.texts(), (std::vector<std::string>{"__REPLY_TO__:alice\nhi\nthere\n", "anonymous\n",
                                                   "via the no-result form\n"}));
    EXPECT_TRUE(spooled("bob").empty());
}

TEST_F(DeliveryTest, TheSameMessageReadsTheSameOverTcpAndFromTheSpool) {
    const std::string body = "line one\nline <two> & \"three\"\n";
    std::string over_tcp;
    {
        BackgroundListener l("bob");
        ASSERT_EQ(*deliver_message("bob", "alice", body), DeliveryRoute::Frame);
        over_tcp = l.texts().at(0);
    }
    // With the listener's scope closed, the same call falls back to the spool.
    ASSERT_EQ(*deliver_message("bob", "alice", body), DeliveryRoute::Spool);
    auto drained = drain_all("bob", z());
    ASSERT_EQ(drained->size(), 1u);
    // The frame carries one closing line feed more than the spooled text.
    EXPECT_EQ(over_tcp, drained->at(0) + "\n");
    // The frame's extra final line feed is cut off before splitting, so both forms parse the same
    // text.
    const FrameMessage a = split_message_text(over_tcp.substr(0, over_tcp.size() - 1));
    const FrameMessage b = split_message_text(drained->at(0));
    EXPECT_EQ(a.from, b.from);
    EXPECT_EQ(a.body, b.body);
    EXPECT_EQ(a.body, body);
}

TEST_F(DeliveryTest, ABodyTooLargeForAFrameGoesToTheSpool) {
    BackgroundListener l("bob");
    // Even a body of exactly MAX_FRAME_BYTES is routed to the spool, and the listener receives
    // nothing.
    const std::string big(MAX_FRAME_BYTES, 'x');
    ASSERT_EQ(*deliver_message("bob", "", big), DeliveryRoute::Spool);
    EXPECT_TRUE(l.texts().empty());
    auto rows = peek_all("bob", z());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->at(0).body.size(), big.size());
}

// Each pair has an invalid target or sender: a path component, empty text, a space or a newline.
// The call must fail with Invalid.
TEST_F(DeliveryTest, IdsAreCheckedBeforeTheyTouchAPath) {
    for (const auto& [target, from] :
         std::vector<std::pair<std::string, std::string>>{{"../evil", "alice"},
                                                          {"bob", "../evil"},
                                                          {"", "alice"},
                                                          {"a b", ""},
                                                          {"bob", "x\ny"}}) {
        auto r = deliver_message(target, from, "x");
        ASSERT_FALSE(r.ok()) << target << "/" << from;
        EXPECT_EQ(r.kind(), ErrorKind::Invalid);
    }
    EXPECT_FALSE(fs::exists(home() / "evil"));
    // Even with a valid target, a bad sender stops the call before the target's directory is
    // created.
    EXPECT_FALSE(fs::exists(z() / "bob"));
    ::testing::internal::CaptureStderr();
    // deliver_body returns nothing, so its rejection shows only on stderr.
    deliver_body("../evil", "alice", "x");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("invalid agent_id '../evil'"),
              std::string::npos);
    // A 64-character base with the "-psyche" suffix is still accepted as a target, and "b-psyche"
    // as a sender.
    EXPECT_TRUE(deliver_message(std::string(64, 'a') + "-psyche", "b-psyche", "ok").ok());
}

// A perch counts as alive only with a ready marker. After that, a missing record, an unparseable
// one or a text pid counts as alive. A dead numeric pid counts as alive only while the recorded
// parent lives. perch_exists depends on the record file alone.
TEST_F(DeliveryTest, PerchLiveness) {
    struct Case {
        std::string name;
        bool ready;
        std::optional<std::string> info;  // record text
        bool alive;
    };
    auto record = [](PidValue pid, std::optional<std::uint32_t> parent) {
        InfoJson i =
            InfoJson::create("p", "listen", 1, "s", PerchState::Listener, parent, std::nullopt);
        i.pid = pid;
        return i.to_json();
    };
    const std::uint32_t me = self_pid();
    const Case cases[] = {
        {"no ready marker", false, record(PidValue::numeric(me), std::nullopt), false},
        {"ready, no record", true, std::nullopt, true},
        {"ready, record that does not parse", true, std::string("{"), true},
        {"ready, BUSY", true, record(PidValue::text("BUSY"), std::nullopt), true},
        {"ready, live pid", true, record(PidValue::numeric(me), std::nullopt), true},
        {"ready, dead pid, live parent", true, record(PidValue::numeric(DEAD_PID), me), true},
        {"ready, dead pid, no parent", true, record(PidValue::numeric(DEAD_PID), std::nullopt),
         false},
        {"ready, dead pid, dead parent", true, record(PidValue::numeric(DEAD_PID), DEAD_PID - 4),
         false},
    };
    for (const auto& c : cases) {
        const std::string id = std::string("p").append(std::to_string(&c - cases));
        fs::create_directories(perch_dir(id));
        if (c.ready) testing::write_file(ready_file(id), "");
        if (c.info) testing::write_file(info_file(id), *c.info);
        EXPECT_EQ(is_perch_alive(id), c.alive) << c.name;
        EXPECT_EQ(perch_exists(id), c.info.has_value()) << c.name;
    }
    EXPECT_FALSE(perch_exists("../x"));
    EXPECT_FALSE(is_perch_alive("../x"));
}

struct RunResult {
    int code;
    std::string err;
};

class SendCommandTest : public DeliveryTest {
  protected:
    // Captures stderr around the call and returns it together with the exit code.
    RunResult run(const std::function<int()>& f) {
        ::testing::internal::CaptureStderr();
        const int code = f();
        return {code, ::testing::internal::GetCapturedStderr()};
    }
};

// One final LF or CRLF is removed, and only one. Invalid UTF-8 bytes become U+FFFD. Terminal input
// or no bytes at all is refused as nothing piped. A lone line end is refused as empty, and a read
// error is reported even after partial data.
TEST_F(SendCommandTest, TheBodyComesFromStandardInput) {
    // Plain pointers in the table: gcc 12 takes the strings of a table of nested string
    // aggregates for uninitialized when the test ends.
    struct Case {
        bool from_terminal;
        const char* bytes;
        const char* read_error;  // null: read to the end
        const char* body;        // null: refused with `refusal`
        const char* refusal;
    };
    const char* const NOTHING_PIPED = "SEND-FAILED: pipe the message on standard input\n";
    const char* const EMPTY = "SEND-FAILED: the message is empty\n";
    const Case cases[] = {
        {false, "hello\n", nullptr, "hello", nullptr},
        {false, "hello\r\n", nullptr, "hello", nullptr},
        {false, "two\n\n", nullptr, "two\n", nullptr},
        {false, "no newline", nullptr, "no newline", nullptr},
        {false, "bad \xff byte", nullptr, "bad \xEF\xBF\xBD byte", nullptr},
        // Nothing came through standard input at all: the caller piped nothing in.
        {false, "", nullptr, nullptr, NOTHING_PIPED},
        {true, "typed", nullptr, nullptr, NOTHING_PIPED},
        // A line end alone was piped: the message itself is empty.
        {false, "\n", nullptr, nullptr, EMPTY},
        {false, "\r\n", nullptr, nullptr, EMPTY},
        // A read that failed is said as such, whatever it read before.
        {false, "", "Input/output error", nullptr,
         "SEND-FAILED: cannot read the message from standard input: Input/output error\n"},
        {false, "\n", "Input/output error", nullptr,
         "SEND-FAILED: cannot read the message from standard input: Input/output error\n"},
    };
    for (const auto& c : cases) {
        const std::string target = std::string("t").append(std::to_string(&c - cases));
        // Built empty of errors first, then given the case's read error only when there is one.
        MessageInput input{c.from_terminal, c.bytes, std::nullopt};
        if (c.read_error) input.error = c.read_error;
        const RunResult r =
            run([&] { return send_main(target, std::string("me"), std::nullopt, false, input); });
        if (c.body) {
            EXPECT_EQ(r.code, 0) << target;
            // Nobody listens for these targets, so an accepted message is expected as a spool row.
            EXPECT_EQ(spooled(target), (std::vector<SpoolRow>{{"me", c.body, 0}})) << target;
        } else {
            EXPECT_EQ(r.code, 1) << target;
            EXPECT_EQ(r.err, c.refusal) << target;
            EXPECT_TRUE(spooled(target).empty()) << target;
        }
    }
}

// An explicit reply-to replaces the sender in the header, and no sender means no header.
// reply_main frames like a plain send. A deferred send is never framed: it is stored with deferred
// = 1 and its final line feed removed.
TEST_F(SendCommandTest, SenderDeferredAndReplyForms) {
    BackgroundListener l("bob");
    EXPECT_EQ(run([] {
                  return send_main("bob", std::string("me"), std::nullopt, false,
                                   {false, "plain\n", std::nullopt});
              }).code,
              0);
    EXPECT_EQ(run([] {
                  return send_main("bob", std::string("me"), std::string("boss"), false,
                                   {false, "rt\n", std::nullopt});
              }).code,
              0);
    EXPECT_EQ(run([] {
                  return send_main("bob", std::nullopt, std::nullopt, false,
                                   {false, "anon\n", std::nullopt});
              }).code,
              0);
    EXPECT_EQ(run([] {
                  return reply_main("bob", std::string("me"), {false, "answer\n", std::nullopt});
              }).code,
              0);
    EXPECT_EQ(run([] {
                  return send_main("bob", std::string("me"), std::nullopt, true,
                                   {false, "later\n", std::nullopt});
              }).code,
              0);
    // Each send ended only after its frame was taken, so anything that should not have come
    // would be in the list by now.
    EXPECT_EQ(l.texts(),
              (std::vector<std::string>{"__REPLY_TO__:me\nplain\n", "__REPLY_TO__:boss\nrt\n",
                                        "anon\n", "__REPLY_TO__:me\nanswer\n"}));
    // Deferred: stored only, for the hooks.
    EXPECT_EQ(spooled("bob"), (std::vector<SpoolRow>{{"me", "later", 1}}));
}

// A bad id in the target, sender, reply-to or reply target exits 1, and the message names the id.
// None of them creates the "ok" perch.
TEST_F(SendCommandTest, BadIdsAndAFailedSpoolWriteExitOne) {
    struct Case {
        std::function<int()> f;
        std::string err_start;
    };
    const Case cases[] = {
        {[] {
             return send_main("../x", std::nullopt, std::nullopt, false,
                              {false, "b", std::nullopt});
         },
         "SEND-FAILED: invalid agent_id '../x'"},
        {[] {
             return send_main("ok", std::string("a/b"), std::nullopt, false,
                              {false, "b", std::nullopt});
         },
         "SEND-FAILED: invalid agent_id 'a/b'"},
        {[] {
             return send_main("ok", std::nullopt, std::string("r r"), true,
                              {false, "b", std::nullopt});
         },
         "SEND-FAILED: invalid agent_id 'r r'"},
        {[] {
             return reply_main("..", std::nullopt, {false, "b", std::nullopt});
         },
         "SEND-FAILED: invalid agent_id '..'"},
    };
    for (const auto& c : cases) {
        const RunResult r = run(c.f);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    }
    EXPECT_FALSE(fs::exists(z() / "ok"));

    // A spool that refuses the row: the command says so instead of reporting success.
    ASSERT_TRUE(open_spool("full", z()).ok());
    ASSERT_TRUE(open_spool("full", z())
                    ->exec("CREATE TRIGGER no BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, "
                           "'disk full'); END")
                    .ok());
    // Nothing listens on "full", so both the plain and the deferred path reach the insert. Both
    // must exit 1, with the spool's own error text passed through.
    for (bool deferred : {false, true}) {
        const RunResult r = run([&] {
            return send_main("full", std::nullopt, std::nullopt, deferred,
                             {false, "b", std::nullopt});
        });
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err.rfind("SEND-FAILED: could not", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("disk full"), std::string::npos) << r.err;
    }
}

}  // namespace send_test
}  // namespace zarn
