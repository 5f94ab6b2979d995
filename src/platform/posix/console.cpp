/*
 * Ignores SIGPIPE, so a write to a closed pipe returns an error rather than ending the process;
 * arguments are copied as given.
 */
#include "platform/console.h"

#include <csignal>

namespace zarn::platform {

void init_process() { std::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> utf8_args(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace zarn::platform
