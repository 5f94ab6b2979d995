#pragma once
// `ring TARGET [FROM]`: send a message as FROM and wait for the answer.
//
// When FROM has a registered listener whose process still runs, the answer will come to that
// listener, so ring only sends and says so. Otherwise ring listens on FROM's perch itself (or,
// without FROM, on a transient perch `ring-<pid>-<unix seconds>` that serves as the reply
// address), sends, and prints the first message that arrives, by frame or through the perch's
// spool, as one EVENT line. Its listener then ends in order: the registration goes and anything
// still queued is spooled. A transient perch is removed when nothing waits there any more; when
// mail waits in its spool, or the wait ended before the answer came (it will land in the spool
// later), the perch stays with a record in state `working`.
//
// The wait lasts RING_TIMEOUT (100 seconds): enough for a session to read the question and
// answer it between its own steps, short enough that a caller is not held for long by a target
// that never answers. After it ring exits 1 with a "RING-TIMEOUT:" line on standard error.

#include <chrono>
#include <optional>
#include <string>

#include "zarn/send.h"

namespace zarn {

inline constexpr std::chrono::milliseconds RING_TIMEOUT{100000};

// The runner with plain parameters; returns the exit code. `timeout` is RING_TIMEOUT outside
// tests.
int ring_main(const std::string& target, const std::optional<std::string>& from,
              const MessageInput& input, std::chrono::milliseconds timeout = RING_TIMEOUT);

}  // namespace zarn
