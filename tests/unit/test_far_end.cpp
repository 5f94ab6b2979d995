// Who holds the far end of a connection: the accepting socket once the listener has taken it,
// the listening socket while it waits in the queue.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace zarn::platform {
namespace {

using namespace std::chrono_literals;

// Another process: the one that started the tests where it can be found (wine does not say),
// else a pid that never runs.
std::uint32_t other_process() {
    const std::uint32_t parent = own_parent_pid();
    return parent != 0 ? parent : 4294967291u;
}

TEST(FarEnd, TheListeningProcessHoldsItQueuedOrAccepted) {
    auto listening = listen_loopback();
    ASSERT_TRUE(listening.ok()) << listening.error().message;
    auto conn = connect_to(local_address(*listening).value(), 2000ms);
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    const auto self = static_cast<std::uint32_t>(current_pid());

    const auto expect_held_only_by_self = [&](const char* when) {
        SCOPED_TRACE(when);
        const FarEnd mine = far_end_holder(*conn, self);
        const FarEnd theirs = far_end_holder(*conn, other_process());
        if (is_windows() && mine == FarEnd::Unnamed) {
            // Wine lists a listening socket with owner 0, however the process used it (it is
            // held by wine's server until a read or write of its own, and a listener's never
            // is): only the user of the named process can be checked there.
            EXPECT_NE(theirs, FarEnd::Held);
            return;
        }
        EXPECT_EQ(mine, FarEnd::Held);
        EXPECT_EQ(theirs, FarEnd::Stranger);
    };
    expect_held_only_by_self("waiting in the queue");
    auto accepted = accept_connection(*listening);
    ASSERT_TRUE(accepted.ok()) << accepted.error().message;
    expect_held_only_by_self("accepted");
}

TEST(FarEnd, AFarEndThatClosedIsUnknown) {
    auto listening = listen_loopback();
    ASSERT_TRUE(listening.ok());
    auto conn = connect_to(local_address(*listening).value(), 2000ms);
    ASSERT_TRUE(conn.ok());
    auto accepted = accept_connection(*listening);
    ASSERT_TRUE(accepted.ok());
    accepted->abort();
    listening->close();
    const FarEnd after = far_end_holder(*conn, static_cast<std::uint32_t>(current_pid()));
    // Wine's table keeps listing the closed listener for a while, ownerless as ever.
    if (is_windows() && after == FarEnd::Unnamed) return;
    EXPECT_EQ(after, FarEnd::Unknown);
}

}  // namespace
}  // namespace zarn::platform
