#pragma once
// Entry of the command line: parses the words, runs one runner, returns the exit code.
// A Fatal raised below is caught here, printed on standard error, and turned into exit 1; so is,
// as a last resort, any other standard exception ("zarn: internal error: ...").

#include <exception>
#include <string>
#include <vector>

#include "cli/runners.h"
#include "cli/words.h"

namespace zarn::cli {

// Exit codes of the command line itself; a runner returns its own.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAIL = 1;
inline constexpr int EXIT_USAGE = 64;

// The program's own arguments, program path first. On POSIX they are the UTF-8 words as they
// lie; on Windows they are read again from the system as UTF-16 (see platform::utf8_args).
int main(int argc, char** argv);

// What `main` does, with the runners given and the command line's own texts (help, version,
// usage errors, a stop message) collected in `out` and `err` instead of written. A runner still
// writes its own output directly. `args` is the whole argument list, program path first.
int run(Words args, Runners& runners, std::string& out, std::string& err);
int run(const std::vector<std::string>& args, Runners& runners, std::string& out, std::string& err);

// The line a standard exception that nothing else caught leaves on standard error:
// "zarn: internal error: " and its text.
std::string internal_error_text(const std::exception& e);

}  // namespace zarn::cli
