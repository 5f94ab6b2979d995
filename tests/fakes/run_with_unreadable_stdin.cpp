// Runs a program whose standard input is open but fails every read: it is reopened write-only on
// a scratch file, so a read reports an error instead of an end of input.
//   run_with_unreadable_stdin SCRATCH_FILE EXE ARGS...   exits with EXE's exit code (70 when
//   it cannot start, 71 when standard input cannot be reopened)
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
    if (args.size() < 3) return 70;
    if (std::freopen(args[1].c_str(), "w", stdin) == nullptr) return 71;
    zarn::platform::SpawnSpec spec;
    spec.exe = zarn::platform::u8path(args[2]);
    spec.args.assign(args.begin() + 3, args.end());
    auto rc =
        zarn::testing::started(spec.exe, [&] { return zarn::platform::run_foreground(spec); });
    return rc ? *rc : 70;
}
