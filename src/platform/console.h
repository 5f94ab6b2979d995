#pragma once
// Process start-up facts that differ between systems.

#include <string>
#include <vector>

namespace zarn::platform {

// Once at start: standard output and error in binary mode on Windows (LF, never CRLF); SIGPIPE
// ignored on POSIX, so a failed write is an error the caller sees rather than a silent death.
void init_process();

// The command line as UTF-8 words (on Windows read as UTF-16 from the system, not from argv).
std::vector<std::string> utf8_args(int argc, char** argv);

}  // namespace zarn::platform
