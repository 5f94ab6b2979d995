// `cleanup-session` on a temporary home: which perches a session id picks, what happens to each
// kind, which recorded processes are ended (only this tool's), and the report it prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/process_reaper.h"
#include "support/test_env.h"
#include "support/wine_start.h"

namespace zarn {
namespace cleanup_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Ran;
using testing::read_file;
using testing::run_zarn;
using testing::write_file;

// Builds the exact stderr line expected for one cleaned perch, byte for byte with its escape
// sequences and final line feed, so that it compares equal to a piece cut by lines_of.
std::string report(const std::string& name) {
    return "\x1b[36m\xe2\x9c\x96 CLEANED:" + name + " (session cleanup)\x1b[0m\n";
}

// The report's lines in a stable order: perches are taken in the order the folder lists them.
std::multiset<std::string> lines_of(const std::string& text) {
    std::multiset<std::string> out;
    std::size_t start = 0;
    // Each piece keeps its own '\n', and a last piece without one is kept as it is: "a\nb" gives
    // {"a\n", "b"}, and an empty text gives an empty set.
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        const auto stop = end == std::string::npos ? text.size() : end + 1;
        out.insert(text.substr(start, stop - start));
        start = stop;
    }
    return out;
}

// Fixture on a temporary home: its helpers lay out perches of given sessions and states, and each
// process a test starts is tracked by the reaper so that TearDown can check on it.
class CleanupE2E : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        // Made only after HomeTest::SetUp, since the reaper is given home().
        reaper_ = std::make_unique<testing::ProcessReaper>(home());
    }
    void TearDown() override {
        // The background listeners are destroyed before the reaper is asked, and the test fails if
        // end_all returns anything.
        listeners_.clear();
        EXPECT_TRUE(reaper_->end_all().empty()) << "a process of the test was left running";
    }

    // A perch with its `ready` marker and a record naming `session` and `pid`.
    void perch(const std::string& id, const std::string& session, PerchState state,
               PidValue pid = PidValue::text("BUSY")) {
        // The record is created with pid 0 and then given the caller's PidValue, so a perch can
        // name a text pid, a dead pid or any number at all.
        InfoJson info =
            InfoJson::create(id, "listen", 0, session, state, std::nullopt, std::nullopt);
        info.pid = std::move(pid);
        fs::create_directories(perch_dir(id));
        ASSERT_TRUE(write_info_json(info_file(id), info).ok());
        // The ready marker is what these tests read as "in service"; cleanup is expected to remove
        // it from every perch it takes.
        write_file(ready_file(id), "");
    }
    // A perch whose record holds the session's key but is no record (required keys missing).
    void broken_perch(const std::string& id, const std::string& session, std::uint32_t pid) {
        fs::create_directories(perch_dir(id));
        // Hand-written JSON holding only session_id and pid: the session matches, yet the file
        // does not read as a record.
        write_file(info_file(id),
                   "{\"session_id\":\"" + session + "\",\"pid\":" + std::to_string(pid) + "}");
        write_file(ready_file(id), "");
    }
    // A `zarn poll` serving `id`, whose record is then given the session.
    std::uint32_t listening_perch(const std::string& id, const std::string& session,
                                  PerchState state) {
        listeners_.push_back(testing::start_listener(id, tmp() / (id + ".out")));
        const auto pid = listeners_.back()->pid();
        EXPECT_TRUE(pid.has_value());
        // Without a pid there is nothing to track or update, and 0 is returned in its place.
        if (!pid) return 0;
        reaper_->track(*pid);
        // Rewrites the record the listener wrote for itself, moving it into the session and state
        // the test asks for.
        EXPECT_TRUE(update_record(id, [&](std::optional<InfoJson>& rec) {
                        rec->session_id = session;
                        rec->state = state;
                        return RecordWrite::Write;
                    }).ok());
        return *pid;
    }
    // A process that is not this tool; it ends by itself after a while.
    std::uint32_t stranger() {
        platform::SpawnSpec spec;
        spec.exe = testing::fake_exe("zarn_test_child");
        // A long sleep keeps the process running through the whole test; tracking it leaves its
        // end to the reaper.
        spec.args = {"sleep", "30000"};
        auto pid = testing::start_child(spec);
        EXPECT_TRUE(pid.ok());
        if (!pid) return 0;
        reaper_->track(*pid);
        return *pid;
    }

    bool ready(const std::string& id) { return fs::exists(ready_file(id)); }
    bool registered(const std::string& id) {
        return lookup_registration(id, zarnery_dir()).has_value();
    }

    std::unique_ptr<testing::ProcessReaper> reaper_;
    std::vector<std::unique_ptr<testing::BackgroundZarn>> listeners_;
};

// "near" and "prefixed" carry sessions that only contain "sess-1", so the match must be exact;
// both broken perches name the running stranger's pid.
TEST_F(CleanupE2E, EachKindOfPerchOfTheSessionIsCleanedAsItsStateAsks) {
    perch("mind-psyche", "sess-1", PerchState::Psyche);
    perch("near", "sess-10", PerchState::Listener);
    perch("prefixed", "xsess-1", PerchState::Listener);
    perch("other-psyche", "sess-2", PerchState::Psyche);
    perch("job-w1", "sess-1", PerchState::Working, PidValue::numeric(testing::DEAD_PID));
    perch("busy", "sess-1", PerchState::Live);
    const std::uint32_t poll_pid = listening_perch("lst", "sess-1", PerchState::Listener);
    const std::uint32_t other = stranger();
    broken_perch("broken", "sess-1", other);
    broken_perch("broken-mail", "sess-1", other);
    ASSERT_TRUE(spool_message("broken-mail", "bob", "still waiting", zarnery_dir()).ok());
    // The ready marker is written again after the message is spooled, so the perch is in service
    // when cleanup runs.
    write_file(ready_file("broken-mail"), "");
    // Snapshots taken before the run, to show afterwards that these records are left byte for byte
    // as they were.
    const std::string psyche_record = read_file(info_file("mind-psyche"));
    const std::string near_record = read_file(info_file("near"));

    const Ran r = run_zarn({"cleanup-session", "sess-1"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    // Neither psyche perch nor any perch of another session appears, and the multiset makes the
    // order perches are taken in irrelevant.
    EXPECT_EQ(lines_of(r.err),
              (std::multiset<std::string>{report("job-w1"), report("busy"), report("lst"),
                                          report("broken"), report("broken-mail")}));

    // Untouched: the session's psyche, and every perch of another session.
    EXPECT_EQ(read_file(info_file("mind-psyche")), psyche_record);
    EXPECT_EQ(read_file(info_file("near")), near_record);
    for (const char* id : {"mind-psyche", "near", "prefixed", "other-psyche"})
        EXPECT_TRUE(ready(id)) << id;

    // A worker goes with its folder; a listener's process ends, its row goes, its record stays.
    EXPECT_FALSE(fs::exists(perch_dir("job-w1")));
    // Polled, because the listener's process may end only after cleanup-session has returned.
    EXPECT_TRUE(eventually([&] { return !platform::process_alive(poll_pid); }));
    EXPECT_FALSE(registered("lst"));
    EXPECT_TRUE(fs::exists(info_file("lst")));
    EXPECT_FALSE(ready("lst"));
    EXPECT_FALSE(ready("busy"));
    EXPECT_TRUE(fs::exists(info_file("busy")));

    // A record that does not read names no process to end. Without waiting mail it goes; with
    // some it is only taken out of service, and its message stays.
    EXPECT_TRUE(platform::process_alive(other));
    // The broken perch without mail is removed whole, folder and all.
    EXPECT_FALSE(fs::exists(perch_dir("broken")));
    EXPECT_TRUE(fs::exists(info_file("broken-mail")));
    EXPECT_FALSE(ready("broken-mail"));
    auto waiting = peek_all("broken-mail", zarnery_dir());
    ASSERT_TRUE(waiting.ok());
    ASSERT_EQ(waiting->size(), 1u);
    EXPECT_EQ((*waiting)[0].body, "still waiting");
}

// The argument wins over the environment even when it is empty, and an empty id then picks the
// perch whose session is empty; with neither given nothing is cleaned and the exit code is still
// 0.
TEST_F(CleanupE2E, TheSessionIdComesFromTheArgumentThenTheEnvironment) {
    struct Case {
        const char* what;
        std::optional<std::string> argument;
        std::optional<std::string> env;
        std::set<std::string> cleaned;
    };
    const Case cases[] = {
        {"argument", "sess-2", "sess-1", {"two"}},
        {"empty argument", "", "sess-1", {"blank"}},
        {"environment", std::nullopt, "sess-1", {"one"}},
        {"empty environment", std::nullopt, "", {"blank"}},
        {"neither", std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh zarnery, so one case's cleanup cannot decide the next.
        fs::remove_all(zarnery_dir());
        perch("blank", "", PerchState::Listener);
        perch("one", "sess-1", PerchState::Listener);
        perch("two", "sess-2", PerchState::Listener);
        // The session cache is written anew for each case, and every case, "neither" included,
        // must leave it removed.
        write_file(zarnery_dir() / ".session-cache", "{\"sess-1\":\"one\"}");
        if (c.env)
            platform::env_set("ZARN_SESSION_ID", *c.env);
        else
            platform::env_unset("ZARN_SESSION_ID");

        std::vector<std::string> args{"cleanup-session"};
        if (c.argument) args.push_back(*c.argument);
        const Ran r = run_zarn(args);
        EXPECT_EQ(r.code, 0) << c.what;
        std::multiset<std::string> expected;
        // A cleaned perch loses its ready marker and gets one report line; the others keep the
        // marker and print nothing.
        for (const std::string id : {"blank", "one", "two"}) {
            const bool cleaned = c.cleaned.count(id) > 0;
            EXPECT_EQ(ready(id), !cleaned) << c.what << ": " << id;
            if (cleaned) expected.insert(report(id));
        }
        EXPECT_EQ(lines_of(r.err), expected) << c.what;
        EXPECT_FALSE(fs::exists(zarnery_dir() / ".session-cache")) << c.what;
    }
}

// Only the served perch's poll process is ended; a stranger's pid, 0 and 4294967295 (the largest
// uint32) are refused, yet all four perches are reported.
TEST_F(CleanupE2E, OnlyARecordedProcessOfThisToolIsEnded) {
    const std::uint32_t poll_pid = listening_perch("served", "sess-1", PerchState::Capsule);
    const std::uint32_t other = stranger();
    struct Case {
        const char* id;
        std::uint32_t pid;
    };
    const Case refused[] = {
        {"stranger", other},
        {"zero", 0},
        {"all-ones", 4294967295u},
    };
    // Each refused perch is a listener whose record names its pid as a number.
    for (const auto& c : refused)
        perch(c.id, "sess-1", PerchState::Listener, PidValue::numeric(c.pid));

    const Ran r = run_zarn({"cleanup-session", "sess-1"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(lines_of(r.err), (std::multiset<std::string>{report("served"), report("stranger"),
                                                           report("zero"), report("all-ones")}));
    // As in the first test, the poll process ends and its registry row goes.
    EXPECT_TRUE(eventually([&] { return !platform::process_alive(poll_pid); }));
    EXPECT_FALSE(registered("served"));
    // Refused, yet still taken out of service.
    EXPECT_TRUE(platform::process_alive(other));
    for (const auto& c : refused) {
        EXPECT_FALSE(ready(c.id)) << c.id;
        EXPECT_TRUE(fs::exists(info_file(c.id))) << c.id;
    }
}

}  // namespace cleanup_e2e_test
}  // namespace zarn
