/*
 * Test-only forms of production calls. The two epoch conversions read the steady clock and the
 * wall clock at the moment of the call and pass both readings to the _at forms.
 */
#include "support/shortcuts.h"

#include <algorithm>

#include "common/messaging/deliver.h"
#include "platform/clock.h"

namespace zarn {
namespace {

std::int64_t unix_now() {
    return std::max<std::int64_t>(platform::now_unix(), 0);
}

}  // namespace

std::optional<std::string> recv_blocking_until(Listener& listener, platform::Deadline deadline) {
    std::optional<std::string> got;
    // Returning true takes the frame. If serve_one never calls the taker, got stays empty and no
    // text is returned.
    listener.serve_one(deadline, [&](const std::string& text) {
        got = text;
        return true;
    });
    return got;
}

void deliver_body_anonymous(std::string_view target, std::string_view body) {
    deliver_body(target, "", body);
}

std::string frame_message(std::string_view sender, std::string_view body) {
    // For example, frame_message("a", "hi") gives "--- [INCOMING] message from a ---\nhi".
    std::string out = "--- [INCOMING] message from ";
    out += sender;
    out += " ---\n";
    out += body;
    return out;
}

std::int64_t instant_to_epoch(Instant then) {
    return instant_to_epoch_at(then, std::chrono::steady_clock::now(), unix_now());
}

Instant epoch_to_instant(std::int64_t epoch) {
    return epoch_to_instant_at(epoch, std::chrono::steady_clock::now(), unix_now());
}

}  // namespace zarn
