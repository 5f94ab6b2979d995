#include "cli/app.h"
#include "platform/console.h"

int main(int argc, char** argv) {
    zarn::platform::init_process();
    return zarn::cli::main(zarn::platform::utf8_args(argc, argv));
}
