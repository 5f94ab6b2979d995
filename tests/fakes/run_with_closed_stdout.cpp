// Runs a program whose standard output is closed before it starts: the listener must notice and
// end without taking a message it could not print.
//   run_with_closed_stdout EXE ARGS...   exits with EXE's exit code (70 when it cannot start)
#include <cstdio>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/process_init.h"
#include "support/wine_start.h"

int main(int argc, char** argv) {
    zarn::platform::init_process();
    const auto args = zarn::platform::utf8_args(argc, argv);
    if (args.size() < 2) return 70;
    std::fclose(stdout);
    zarn::platform::SpawnSpec spec;
    spec.exe = zarn::platform::u8path(args[1]);
    spec.args.assign(args.begin() + 2, args.end());
    auto rc =
        zarn::testing::started(spec.exe, [&] { return zarn::platform::run_foreground(spec); });
    return rc ? *rc : 70;
}
