/*
 * Sets process-wide start-up state: SIGPIPE ignored, new files private to their owner, arguments
 * passed through unchanged.
 */
#include "platform/process_init.h"

#include <sys/stat.h>

#include <csignal>

namespace zarn::platform {

void init_process() {
    // A write to a pipe whose reader is gone then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
}

// Mask 077 drops every group and other permission from files and directories created afterwards.
void keep_new_files_private() {
    ::umask(077);
}

std::vector<std::string> utf8_args(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace zarn::platform
