#pragma once
// A polite request to stop (SIGTERM, SIGINT or SIGHUP on POSIX; Ctrl+C, Ctrl+Break or the
// console closing on Windows), noted instead of ending the process on the spot, so a long-running
// loop can end in order: unregister, keep what is queued, mark its record.

namespace zarn::platform {

// From now on such a request only sets a flag. A wait in progress on POSIX is interrupted.
void watch_stop_signals();

bool stop_signal_received();

}  // namespace zarn::platform
