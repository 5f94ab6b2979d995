#pragma once
// Waiting on one socket until a deadline, the same on both systems. Each backend supplies only
// the one call that asks its system (poll_socket); the loop and the time-out live here.

#include "platform/socket.h"

namespace zarn::platform {

enum class SocketWait { Read, Write };

// How one wait of the system ended. An interrupted wait goes on with the time that is left.
enum class PollEnd { Ready, TimedOut, Interrupted };

// The backend's single wait for `want` on `s`, at most `timeout_ms` (0: just look).
Result<PollEnd> poll_socket(const Socket& s, SocketWait want, int timeout_ms);

// Waits for `want` until `deadline`; false when the deadline passes first.
Result<bool> wait_for(const Socket& s, SocketWait want, Deadline deadline);

// As wait_for, but a deadline that passes is an error of kind ErrorKind::Timeout.
Status wait_or_time_out(const Socket& s, SocketWait want, Deadline deadline);

}  // namespace zarn::platform
