/*
 * Turns a deadline into repeated single waits of the backend's poll_socket and reports how they
 * ended, as a bool from wait_for, as a Status from wait_or_time_out, or as a Readiness from
 * wait_readable, the last two built on wait_for. peer_has_left looks once without waiting.
 */
#include "platform/socket_wait.h"

#include <algorithm>
#include <chrono>

namespace zarn::platform {
namespace {

// The time left until `deadline` in whole milliseconds, as the systems' waits take it.
int ms_until(Deadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    // Clamped to the largest value an int holds (about 24.8 days), so a far deadline cannot
    // overflow the int timeout.
    return static_cast<int>(std::min<long long>(left.count(), 2147483647LL));
}

}  // namespace

Result<bool> wait_for(const Socket& s, SocketWait want, Deadline deadline) {
    // Only an Interrupted end goes round again, and ms_until is taken afresh each pass, so the
    // retry waits just for the time left, or 0 once it has passed.
    for (;;) {
        auto end = poll_socket(s, want, ms_until(deadline));
        if (!end) return end.error();
        if (*end == PollEnd::Ready) return true;
        if (*end == PollEnd::TimedOut) return false;
    }
}

Status wait_or_time_out(const Socket& s, SocketWait want, Deadline deadline) {
    auto ready = wait_for(s, want, deadline);
    if (!ready) return ready.error();
    if (!*ready) return make_error(ErrorKind::Timeout, "timed out");
    return {};
}

Readiness wait_readable(const Socket& s, std::uint32_t timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto r = wait_for(s, SocketWait::Read, deadline);
    if (!r) return Readiness::Failed;
    return *r ? Readiness::Ready : Readiness::TimedOut;
}

bool peer_has_left(const Socket& connection) {
    for (;;) {
        // A reset, an orderly end and stray bytes all make the connection readable.
        auto end = poll_socket(connection, SocketWait::Read, 0);
        if (!end) return true;
        // Interrupted looks again; Ready means the peer left, TimedOut that nothing is waiting.
        if (*end != PollEnd::Interrupted) return *end == PollEnd::Ready;
    }
}

}  // namespace zarn::platform
