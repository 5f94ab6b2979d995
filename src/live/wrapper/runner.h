#pragma once
// The wrapper's run from its first turn to its orderly end, whatever ends it.

#include "live/wrapper/state.h"

namespace zarn {

// Runs the loop and returns the runner's exit code: 0 when the loop ended, 1 when a stop or
// any other standard exception ended it. Either way the wrapper logs why and cleans up; an
// exception that is not a stop also leaves "zarn: internal error: " and its text on standard
// error.
int run_wrapper_to_end(WrapperState& state);

}  // namespace zarn
