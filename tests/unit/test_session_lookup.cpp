#include <gtest/gtest.h>

#include <algorithm>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/process/process_lookup.h"
#include "common/session/recorded_start.h"
#include "common/session/session_lookup.h"
#include "platform/process.h"
#include "support/e2e.h"
#include "support/leftovers.h"
#include "support/test_env.h"

namespace zarn {
namespace session_lookup_test {

using testing::read_file;
using testing::write_file;
using Ids = std::vector<std::string>;

class SessionLookup : public testing::HomeTest {
  protected:
    InfoJson make_perch(const std::string& id, const std::string& session, bool ready = true,
                        PerchState state = PerchState::Listener,
                        std::optional<std::uint32_t> parent = std::nullopt) {
        InfoJson info = InfoJson::create(id, "listen", 1, session, state, parent, std::nullopt);
        fs::create_directories(perch_dir(id));
        EXPECT_TRUE(write_info_json(info_file(id), info).ok());
        if (ready) write_file(ready_file(id), "");
        return info;
    }
    static Ids ids(const PerchListing& listing) {
        Ids out;
        for (const auto& [id, info] : listing) out.push_back(id);
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path cache() { return zarnery_dir() / ".session-cache"; }
    std::string session_of(const std::string& id) {
        return read_info_json(info_file(id))->session_id;
    }
    void TearDown() override {
        if (sleeper_) testing::end_found(*sleeper_);
    }
    // A process of this test that sleeps until the test ends, whatever path it leaves by.
    std::optional<testing::FoundProcess> sleeper_;
};

TEST_F(SessionLookup, SelfPerchesNeedReadyAndASessionKindAndAreNamedByTheirRecord) {
    make_perch("plain", "s1");
    make_perch("live-one", "s2", true, PerchState::Live);
    make_perch("worker-w1", "s3", true, PerchState::Working);
    make_perch("soft-stopped", "s4", false);
    make_perch("p-psyche", "s5", true, PerchState::Psyche);
    make_perch("spine", "s6", true, PerchState::Spine);
    make_perch("touch", "s7", true, PerchState::Touch);
    // A copied record: the listing reports the id inside it, not the folder.
    InfoJson copied = make_perch("folder", "s8");
    copied.zarn_id = "inner";
    ASSERT_TRUE(write_info_json(info_file("folder"), copied).ok());
    // An id that would escape the tree is never handed out.
    InfoJson hostile = make_perch("hostile", "s9");
    hostile.zarn_id = "../../etc";
    ASSERT_TRUE(write_info_json(info_file("hostile"), hostile).ok());
    write_file(info_file("garbled"), "{");
    write_file(ready_file("garbled"), "");

    EXPECT_EQ(ids(list_self_perches()), (Ids{"inner", "live-one", "plain", "worker-w1"}));
}

TEST_F(SessionLookup, ByRecordThenRemembered) {
    make_perch("alpha", "sess-a");
    make_perch("beta", "sess-b");
    EXPECT_EQ(find_perch_by_session("sess-b"), "beta");
    EXPECT_EQ(find_perch_by_session("sess-a"), "alpha");
    EXPECT_EQ(read_file(cache()), R"({"sess-b":"beta","sess-a":"alpha"})");
    EXPECT_EQ(find_perch_by_session("nobody"), std::nullopt);
    EXPECT_EQ(read_file(cache()), R"({"sess-b":"beta","sess-a":"alpha"})");
}

TEST_F(SessionLookup, TheCacheAnswersFirst) {
    // Two perches claim one session: which one comes back shows who answered.
    make_perch("first", "shared");
    make_perch("second", "shared");
    for (const std::string id : {"first", "second", "first"}) {
        write_file(cache(), R"({"shared":")" + id + R"("})");
        EXPECT_EQ(find_perch_by_session("shared"), id);
    }
}

TEST_F(SessionLookup, TheCacheKeepsOneEntryPerSessionNewestLast) {
    make_perch("first", "shared");
    make_perch("second", "shared");
    make_perch("right", "sess");
    // A session written twice counts by its last perch, in the place of its first entry.
    write_file(cache(), R"({"shared":"second","shared":"first"})");
    EXPECT_EQ(find_perch_by_session("shared"), "first");

    // 32 entries, one of them repeated at the end, others not written by us: remembering one
    // more drops the oldest entry, with its repeat, and keeps the rest as they were.
    std::string full = "{";
    std::string kept;
    for (int k = 0; k < 32; ++k) {
        const std::string value = k == 5 ? "7" : k == 6 ? R"({"a":[1,true]})" : "\"p\"";
        const std::string entry = "\"s" + std::to_string(k) + "\":" + value;
        full += entry + ",";
        if (k > 0) kept += entry + ",";
    }
    write_file(cache(), full + R"("s0":"again"})");
    EXPECT_EQ(find_perch_by_session("sess"), "right");
    EXPECT_EQ(read_file(cache()), "{" + kept + R"("sess":"right"})");
}

TEST_F(SessionLookup, AStaleOrHostileCacheIsNotTrusted) {
    make_perch("right", "sess");
    make_perch("stopped", "sess", false);
    make_perch("moved-on", "other");
    make_perch("x-psyche", "sess", true, PerchState::Psyche);
    const std::vector<std::string> caches = {
        R"({"sess":"stopped"})",  R"({"sess":"moved-on"})",
        R"({"sess":"x-psyche"})", R"({"sess":"gone"})",
        R"({"sess":"../right"})", R"({"sess":7})",
        R"(["sess","moved-on"])", "{torn",
    };
    for (const auto& text : caches) {
        write_file(cache(), text);
        EXPECT_EQ(find_perch_by_session("sess"), "right") << text;
        EXPECT_EQ(read_file(cache()), R"({"sess":"right"})") << text;
    }
    clear_session_cache();
    EXPECT_FALSE(fs::exists(cache()));
    clear_session_cache();  // already gone: nothing to do
}

TEST_F(SessionLookup, ParentProcessMatchAdoptsTheNewSession) {
    const auto claude = get_parent_pid();
    if (!claude) GTEST_SKIP() << "no parent process found";
    make_perch("not-ready", "old", false, PerchState::Listener, *claude);
    make_perch("a-psyche", "old", true, PerchState::Psyche, *claude);
    make_perch("other-parent", "old", true, PerchState::Listener, *claude + 1);
    EXPECT_EQ(find_perch_by_parent_pid(), std::nullopt);

    InfoJson mine = make_perch("mine", "old", true, PerchState::Live, *claude);
    EXPECT_EQ(find_perch_by_parent_pid(), "mine");
    EXPECT_EQ(find_perch_by_session("fresh-session"), "mine");
    InfoJson after = *read_info_json(info_file("mine"));
    mine.session_id = "fresh-session";
    EXPECT_EQ(after, mine);  // only the session id changed
    EXPECT_EQ(session_of("other-parent"), "old");
    EXPECT_EQ(read_file(cache()), R"({"fresh-session":"mine"})");
}

// A record found by the session id the client hands a hook follows the session to the Claude
// Code process it runs in now (a resumed session runs in a new one), so that another session's
// `setup` sees its name held; it stays as it is when it already names that process, while
// another live process of the session is the recorded one, when only the environment named the
// session, and when the session id does not link it.
TEST_F(SessionLookup, ARecordFoundByTheClientsSessionIdFollowsTheSessionsProcess) {
    const auto claude = get_parent_pid();
    if (!claude) GTEST_SKIP() << "no parent process found";
    const auto claude_start = platform::process_start_time(*claude);
    ASSERT_TRUE(claude_start);
    sleeper_ = testing::start_sleeping_child(testing::fake_exe("zarn_test_child"));
    ASSERT_TRUE(sleeper_ && sleeper_->started != 0);
    const std::optional<std::uint32_t> other = sleeper_->pid;
    const std::optional<std::uint64_t> other_start = sleeper_->started;

    enum class Ask { Client, Environment };
    struct Case {
        const char* why;
        std::optional<std::uint32_t> parent;
        std::optional<std::uint64_t> reading;  // the side file's, for `parent`
        std::string record_session;
        Ask ask;
        bool found;
        bool follows;
    };
    const Case cases[] = {
        {"an ended process recorded", testing::DEAD_PID, std::nullopt, "sess", Ask::Client, true,
         true},
        {"no process recorded", std::nullopt, std::nullopt, "sess", Ask::Client, true, true},
        {"a younger process on the recorded pid", *other, *other_start + 1, "sess", Ask::Client,
         true, true},
        {"this process without its reading", *claude, std::nullopt, "sess", Ask::Client, true,
         true},
        {"this process already", *claude, *claude_start, "sess", Ask::Client, true, false},
        {"another live process of the session", *other, *other_start, "sess", Ask::Client, true,
         false},
        {"named by the environment only", testing::DEAD_PID, std::nullopt, "sess", Ask::Environment,
         true, false},
        {"another session's record", testing::DEAD_PID, std::nullopt, "other", Ask::Client, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove_all(zarnery_dir());
        make_perch("p", c.record_session, true, PerchState::Live, c.parent);
        const fs::path side = client_start_file(perch_dir("p"));
        if (c.reading) write_start_record(side, *c.parent, *c.reading);
        // Spaced unlike the tool's own writing, so a rewrite of the record shows.
        const std::string planted = read_file(info_file("p")) + "\n";
        write_file(info_file("p"), planted);
        const auto side_before = fs::exists(side) ? read_file(side) : std::string();

        const auto found = c.ask == Ask::Client ? find_perch_by_client_session("sess")
                                                : find_perch_by_session("sess");
        EXPECT_EQ(found, c.found ? std::optional<std::string>("p") : std::nullopt);
        const InfoJson after = *read_info_json(info_file("p"));
        EXPECT_EQ(after.session_id, c.record_session);
        if (c.follows) {
            EXPECT_EQ(after.parent_pid, claude);
            EXPECT_EQ(read_start_record(side, *claude), claude_start);
            EXPECT_EQ(recorded_client(perch_dir("p"), after), RecordedClient::Running);
        } else {
            EXPECT_EQ(read_file(info_file("p")), planted);  // not written at all
            EXPECT_EQ(fs::exists(side) ? read_file(side) : std::string(), side_before);
        }
    }
}

TEST_F(SessionLookup, PatchIsBestEffort) {
    make_perch("p", "before");
    patch_session_id("p", "after");
    EXPECT_EQ(session_of("p"), "after");
    write_file(info_file("broken"), "{oops");
    patch_session_id("broken", "x");
    EXPECT_EQ(read_file(info_file("broken")), "{oops");
    patch_session_id("absent", "x");
    patch_session_id("../p", "x");
    EXPECT_FALSE(fs::exists(perch_dir("absent")));
}

}  // namespace session_lookup_test
}  // namespace zarn
