#pragma once
// Whether standard input is an interactive terminal, for commands that take their text from it
// and must not sit waiting for someone to type.

namespace zarn::platform {

bool stdin_is_terminal();

}  // namespace zarn::platform
