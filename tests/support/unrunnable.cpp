#include "support/unrunnable.h"

#include "support/test_env.h"

namespace zarn::testing {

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
    };
    return cases;
}

}  // namespace zarn::testing
