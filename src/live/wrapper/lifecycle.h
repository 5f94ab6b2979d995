#pragma once
// Turning the wrapper's monotonic instants into Unix seconds and back, so a hand-over can carry
// the time of the last fresh session launch to its successor.

#include <chrono>
#include <cstdint>

namespace zarn {

using Instant = std::chrono::steady_clock::time_point;

// The Unix second at which `then` lay, given the present as both clocks read it. An instant in
// the future counts as now.
std::int64_t instant_to_epoch_at(Instant then, Instant now, std::int64_t now_unix);
// The instant of Unix second `epoch`: now for an epoch at or after the present, and now too for
// one further back than the monotonic clock reaches.
Instant epoch_to_instant_at(std::int64_t epoch, Instant now, std::int64_t now_unix);

}  // namespace zarn
