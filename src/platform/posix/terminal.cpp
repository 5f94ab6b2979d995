#include "platform/terminal.h"

#include <unistd.h>

namespace zarn::platform {

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace zarn::platform
