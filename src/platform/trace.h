#pragma once
// The MIVO_TRACE switch, read afresh at every place a trace line may be printed.

#include <string>

namespace zarn::trace {

// On when MIVO_TRACE is set to valid Unicode that is neither empty nor exactly "0".
bool enabled();

// Prints `line` on standard error when the switch is on.
void line(const std::string& text);

}  // namespace zarn::trace
