/*
 * Tests hook_idle::write_more_done_sentinel and resolve_idle_perch against perches built in a
 * temporary home. The HookIdle fixture writes a perch's info record and ready file, plus a
 * companion "<id>-psyche" perch whose ready file can be left out. The sentinel is the empty
 * ".more-done" file in that psyche perch. Each table case first rebuilds the one setup that writes
 * it, then spoils one gate.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/host/idle.h"
#include "common/process/process_lookup.h"
#include "platform/env.h"
#include "support/test_env.h"

namespace zarn {
namespace hook_idle_test {

using testing::read_file;
using testing::write_file;

// Shaped like a session id; resolve_idle_perch looks up only ids of this shape, as its test shows
// with "../x".
constexpr const char* SESSION = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

class HookIdle : public testing::HomeTest {
  protected:
    void make_perch(const std::string& id, PerchState state, const std::string& session,
                    std::optional<std::uint32_t> parent = std::nullopt) {
        InfoJson info = InfoJson::create(id, "live", 0, session, state, parent, std::nullopt);
        fs::create_directories(perch_dir(id));
        ASSERT_TRUE(write_info_json(info_file(id), info).ok());
        write_file(ready_file(id), "");
    }
    void make_psyche(const std::string& id, bool ready = true) {
        fs::create_directories(perch_dir(id + "-psyche"));
        if (ready) write_file(ready_file(id + "-psyche"), "");
    }
    fs::path sentinel(const std::string& id) { return perch_dir(id + "-psyche") / ".more-done"; }
};

TEST_F(HookIdle, TheGatesInFront) {
    struct Case {
        const char* why;
        std::function<void()> arrange;
        bool written;
    };
    const Case cases[] = {
        {"live with a session and a ready psyche", [] {}, true},
        {"echo-commune job", [] { platform::env_set("ZARN_ECHO_COMMUNE", "1"); }, false},
        {"echo-commune marker set empty counts as unset",
         [] { platform::env_set("ZARN_ECHO_COMMUNE", ""); }, true},
        {"a listener", [this] { make_perch("alpha", PerchState::Listener, SESSION); }, false},
        {"no session id", [this] { make_perch("alpha", PerchState::Live, ""); }, false},
        {"no record", [] { fs::remove(info_file("alpha")); }, false},
        {"a record that does not decode", [] { write_file(info_file("alpha"), "{"); }, false},
        {"psyche not ready", [] { fs::remove(ready_file("alpha-psyche")); }, false},
    };
    for (const auto& c : cases) {
        // Wiping the zarnery and unsetting ZARN_ECHO_COMMUNE before each case stops one case's
        // files or variable from reaching the next.
        fs::remove_all(zarnery_dir());
        platform::env_unset("ZARN_ECHO_COMMUNE");
        make_perch("alpha", PerchState::Live, SESSION);
        make_psyche("alpha");
        c.arrange();
        hook_idle::write_more_done_sentinel("alpha");
        EXPECT_EQ(fs::exists(sentinel("alpha")), c.written) << c.why;
        // Whenever the sentinel is written, it is always empty.
        if (c.written) {
            EXPECT_EQ(fs::file_size(sentinel("alpha")), 0u) << c.why;
        }
    }
}

TEST_F(HookIdle, AnIdThatFailsTheIdRuleWritesNothingAndDoesNotStop) {
    make_perch("alpha", PerchState::Live, SESSION);
    make_psyche("alpha");
    // An empty, path-climbing or spaced id, or one of 65 characters, is each refused without an
    // exception, and none of them reaches alpha's sentinel.
    for (const std::string& id :
         std::vector<std::string>{"", "../alpha", "alpha/..", "a b", std::string(65, 'a')}) {
        EXPECT_NO_THROW(hook_idle::write_more_done_sentinel(id)) << id;
    }
    EXPECT_FALSE(fs::exists(sentinel("alpha")));
}

TEST_F(HookIdle, AnExistingSentinelIsEmptiedInPlace) {
    make_perch("alpha", PerchState::Live, SESSION);
    make_psyche("alpha");
    write_file(sentinel("alpha"), "old content");
    // A second name for the same file: replacing the sentinel would leave this one full.
    const fs::path link = perch_dir("alpha-psyche") / "second-name";
    std::error_code ec;
    // The error-code overload turns a file system without hard links into an assertion failure
    // carrying its message, rather than an exception.
    fs::create_hard_link(sentinel("alpha"), link, ec);
    ASSERT_FALSE(ec) << ec.message();
    hook_idle::write_more_done_sentinel("alpha");
    // Both names read empty, so the write truncated the existing file instead of putting a new
    // file in its place.
    EXPECT_EQ(read_file(sentinel("alpha")), "");
    EXPECT_EQ(read_file(link), "");
}

TEST_F(HookIdle, ThePerchIsTheInputSessionsOrTheClaudeProcesss) {
    const auto claude = get_parent_pid();
    if (!claude) GTEST_SKIP() << "no parent process to own a perch";
    // Beta is owned by this process's parent; alpha's owner pid is offset by 100000 so that it
    // differs from the parent.
    make_perch("alpha", PerchState::Live, SESSION, *claude + 100000);
    make_perch("beta", PerchState::Live, "11111111-2222-3333-4444-555555555555", *claude);
    const std::string alpha_input = std::string("{\"session_id\":\"") + SESSION + "\"}";
    // A matching session_id picks alpha even though alpha's owner pid is not the parent.
    EXPECT_EQ(hook_idle::resolve_idle_perch(alpha_input), "alpha");
    // An id that is not a session id is not looked up; the Claude Code process decides.
    EXPECT_EQ(hook_idle::resolve_idle_perch("{\"session_id\":\"../x\"}"), "beta");
    // Empty input carries no session, so the parent's perch is used.
    EXPECT_EQ(hook_idle::resolve_idle_perch(""), "beta");
    // ZARN_SESSION_ID is never asked: a claude started from Self's shell inherits it.
    platform::env_set("ZARN_SESSION_ID", SESSION);
    EXPECT_EQ(hook_idle::resolve_idle_perch("not json"), "beta");
}

}  // namespace hook_idle_test
}  // namespace zarn
