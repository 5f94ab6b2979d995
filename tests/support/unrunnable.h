#pragma once
// Files in the place of a newer build of the tool that must never be run: each case makes one at
// a given path and names the reason the refusal gives. Both places that look for a newer build
// (the wrapper's hand-over and the version switch) refuse the same files for the same reasons.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zarn::testing {

namespace fs = std::filesystem;

// The modes of an installed build anyone may run and only its owner may change.
constexpr fs::perms RUNNABLE = fs::perms::owner_all | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec;

struct Unrunnable {
    std::string name;
    std::function<void(const fs::path& exe)> make;  // the folder of `exe` exists
    std::string why;
    bool posix_only;  // modes and links that Windows under wine cannot make
};

const std::vector<Unrunnable>& unrunnable_builds();

}  // namespace zarn::testing
