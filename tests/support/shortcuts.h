#pragma once
// Short forms of production calls that only tests use: each is one line over the call the
// production code makes, kept here so the library exports nothing without a caller.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/messaging/listener.h"
#include "live/wrapper/lifecycle.h"
#include "platform/socket.h"

namespace zarn {

// serve_one whose taker keeps the text: the frame counts as taken once it is in memory.
std::optional<std::string> recv_blocking_until(Listener& listener, platform::Deadline deadline);

// deliver_body without a sender.
void deliver_body_anonymous(std::string_view target, std::string_view body);

// The banner a message gets when it is typed into a console session.
std::string frame_message(std::string_view sender, std::string_view body);

// instant_to_epoch_at and epoch_to_instant_at, read from the clocks (a wall clock before 1970
// reads as 0).
std::int64_t instant_to_epoch(Instant then);
Instant epoch_to_instant(std::int64_t epoch);

}  // namespace zarn
