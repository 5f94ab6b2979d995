#pragma once
// Standard input as the commands that take their text from it see it. A terminal is never read:
// nobody is going to type a body into an agent's shell, so it counts as no input instead of a
// wait without end.

#include <optional>
#include <string>

namespace zarn::platform {

bool stdin_is_terminal();

// Everything read from standard input. A read that fails part-way keeps the bytes read before
// it beside the error: some callers refuse the whole input, others make do with what came.
struct StdinRead {
    bool is_terminal = false;  // nothing was read
    std::string bytes;
    std::optional<std::string> error;  // why reading stopped before the end
};

StdinRead read_stdin();

}  // namespace zarn::platform
