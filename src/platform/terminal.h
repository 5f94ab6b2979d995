#pragma once
// Standard input as the commands that take their text from it see it. A terminal is never read:
// nobody is going to type a body into an agent's shell, so it counts as no input instead of a
// wait without end.

#include <cstddef>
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
    bool over_limit = false;           // more than the limit was there; `bytes` holds the limit
};

// Reads to the end, or stops once more than `limit` bytes came (an endless or huge input then
// costs no more than the limit).
StdinRead read_stdin(std::size_t limit = static_cast<std::size_t>(-1));

}  // namespace zarn::platform
