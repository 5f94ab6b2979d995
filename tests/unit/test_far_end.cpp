// Who holds the far end of a connection: the accepting socket once the listener has taken it,
// the listening socket while it waits in the queue.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace zarn::platform {
namespace far_end_test {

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

// The socket listening on an address, asked of the system's tables: only the process that holds
// it is named, and an address nobody listens on any more is held by no one.
TEST(ListeningHolder, OnlyTheProcessListeningThereHoldsTheAddress) {
    auto listening = listen_loopback();
    ASSERT_TRUE(listening.ok()) << listening.error().message;
    const SocketAddress address = local_address(*listening).value();
    auto bound = bind_loopback();  // its port taken, but nothing listens there
    ASSERT_TRUE(bound.ok()) << bound.error().message;
    const SocketAddress silent = local_address(*bound).value();
    const auto self = static_cast<std::uint32_t>(current_pid());

    const ListenerHolder mine = listening_socket_holder(address, self);
    // Wine lists a listening socket without its owner, which leaves the question open there.
    if (!(is_windows() && mine == ListenerHolder::Unknown)) {
        EXPECT_EQ(mine, ListenerHolder::Held);
    }
    const struct {
        const char* what;
        SocketAddress address;
        std::uint32_t pid;
    } never_held[] = {
        {"another process", address, other_process()},
        {"a pid that never runs", address, 4294967291u},
        {"an address nobody listens on", silent, self},
    };
    for (const auto& c : never_held) {
        SCOPED_TRACE(c.what);
        const ListenerHolder got = listening_socket_holder(c.address, c.pid);
        EXPECT_NE(got, ListenerHolder::Held);
        if (!is_windows()) {
            EXPECT_EQ(got, ListenerHolder::NotHeld);
        }
    }

    listening->close();
    const ListenerHolder after = listening_socket_holder(address, self);
    EXPECT_NE(after, ListenerHolder::Held);
    if (!is_windows()) {
        EXPECT_EQ(after, ListenerHolder::NotHeld);
    }
}

}  // namespace far_end_test
}  // namespace zarn::platform
