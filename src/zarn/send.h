#pragma once
// Delivery of one message to a perch: over loopback TCP to its listener when the listener takes
// the frame, else into the perch's spool. And the send, ring and reply commands built on it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zarn {

enum class DeliveryRoute { Frame, Spool };

// How long a connection attempt may take, and how long the whole delivery may wait for the
// listener's acknowledgement.
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2000};
inline constexpr std::chrono::milliseconds DELIVERY_BUDGET{3000};

// The delivery with its outcome. Errors: Invalid for a target or sender that is not a perch id
// (checked before either touches a path), or the spool's error when the fallback failed.
Result<DeliveryRoute> deliver_message(std::string_view target, std::string_view from,
                                      std::string_view body);

// For callers that carry on whatever happens: a failure is reported on standard error only.
void deliver_body(std::string_view target, std::string_view from, std::string_view body);
void deliver_body_anonymous(std::string_view target, std::string_view body);

// The perch has a record file.
bool perch_exists(std::string_view id);
// The perch has its ready marker and either its listener or its owning session still runs (or
// its pid is not a number, such as "BUSY").
bool is_perch_alive(std::string_view id);

// What a command read as its message body.
struct MessageInput {
    bool from_terminal = false;
    std::string bytes;
};
// Everything on standard input (nothing is read from a terminal).
MessageInput read_message_input();
// The body: decoded as UTF-8 (invalid sequences replaced), one trailing line feed or CR LF
// removed. Refused when it came from a terminal or is empty.
Result<std::string> message_body(const MessageInput& input);

// The command runners with plain parameters; each returns the exit code.
int send_main(const std::string& target, const std::optional<std::string>& from,
              const std::optional<std::string>& reply_to, bool deferred, const MessageInput& input);
int reply_main(const std::string& sender, const std::optional<std::string>& my_id,
               const MessageInput& input);

}  // namespace zarn
