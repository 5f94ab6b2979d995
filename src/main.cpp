/*
 * Prepares the process before any command runs, then returns the command-line app's exit code.
 */
#include "cli/app.h"
#include "platform/process_init.h"

int main(int argc, char** argv) {
    zarn::platform::init_process();
    zarn::platform::keep_new_files_private();
    return zarn::cli::main(argc, argv);
}
