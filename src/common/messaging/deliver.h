#pragma once
// Delivery of one message to a perch: over loopback TCP to its listener when the listener takes
// the frame, else into the perch's spool.

#include <chrono>
#include <string_view>

#include "util/result.h"

namespace zarn {

enum class DeliveryRoute { Frame, Spool };

// How long a connection attempt may take, and how long a delivery may wait for the listener's
// offer to take the frame (its answer after the go is waited for apart: see hand_frame_over).
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2000};
inline constexpr std::chrono::milliseconds DELIVERY_BUDGET{3000};

// The delivery with its outcome. Errors: Invalid for a target or sender that is not a perch id
// (checked before either touches a path), or the spool's error when the fallback failed.
Result<DeliveryRoute> deliver_message(std::string_view target, std::string_view from,
                                      std::string_view body);

// For callers that carry on whatever happens: a failure is reported on standard error only.
void deliver_body(std::string_view target, std::string_view from, std::string_view body);

// The perch has a record file.
bool perch_exists(std::string_view id);
// The perch has its ready marker and either its listener or its owning session still runs (or
// its pid is not a number, such as "BUSY").
bool is_perch_alive(std::string_view id);

}  // namespace zarn
