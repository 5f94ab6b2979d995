#include "support/unrunnable.h"

#include <algorithm>

#include "support/test_env.h"

namespace zarn::testing {

namespace {

constexpr const char* NOT_THIS_VERSION = "does not report itself as this version";

// The first `n` bytes of `from`, with its modes: a copy that was cut off.
void copy_cut_short(const fs::path& from, const fs::path& to, std::size_t n) {
    const std::string whole = read_file(from);
    write_file(to, whole.substr(0, std::min(n, whole.size())));
    fs::permissions(to, RUNNABLE);
}

}  // namespace

const std::vector<Unrunnable>& unrunnable_builds() {
    // A writable file has bytes a build could have, so its mode is the only thing wrong with it.
    static const std::vector<Unrunnable> cases = {
        {"empty", [](const fs::path& exe) { write_file(exe, ""); }, "empty", false},
        {"not executable",
         [](const fs::path& exe) {
             write_file(exe, "half");
             fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
         },
         "not executable", true},
        {"group-writable",
         [](const fs::path& exe) {
             write_file(exe, "new");
             fs::permissions(exe, RUNNABLE | fs::perms::group_write);
         },
         "writable by its group or others", true},
        {"writable by others",
         [](const fs::path& exe) {
             write_file(exe, "new");
             fs::permissions(exe, RUNNABLE | fs::perms::others_write);
         },
         "writable by its group or others", true},
        {"dangling link",
         [](const fs::path& exe) { fs::create_symlink(exe.parent_path() / "gone", exe); },
         "a link to nothing", true},
        {"a folder", [](const fs::path& exe) { fs::create_directories(exe); }, "not a regular file",
         false},
        // Files whose type and modes are those of a build: only running them tells.
        {"the first 200,000 bytes of a newer build",
         [](const fs::path& exe) { copy_cut_short(next_build_exe(), exe, 200000); },
         NOT_THIS_VERSION, false},
        {"this build under a newer version's name",
         [](const fs::path& exe) { fs::copy_file(zarn_exe(), exe); }, NOT_THIS_VERSION, false},
        {"another program",
         [](const fs::path& exe) { fs::copy_file(fake_exe("zarn_test_child"), exe); },
         NOT_THIS_VERSION, false},
        {"a link to another program",
         [](const fs::path& exe) { fs::create_symlink("/bin/true", exe); }, NOT_THIS_VERSION, true},
        {"a script that runs this build",
         [](const fs::path& exe) {
             write_file(exe, "#!/bin/sh\nexec '" + zarn_exe().string() + "' \"$@\"\n");
             fs::permissions(exe, RUNNABLE);
         },
         NOT_THIS_VERSION, true},
    };
    return cases;
}

}  // namespace zarn::testing
