#pragma once
// What a link planted in place of one of the tool's own files may point at, for the tests that
// check the tool never writes through one: a device node, a file of the user's outside the home,
// or a name in the user's folder where nothing is yet. Each target lies alone in a folder of its
// own, so a temporary or a database side file the tool put beside it shows too.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zarn::testing {

namespace fs = std::filesystem;

enum class LinkTarget {
    Device,      // a character device node with the null device's numbers (mknod: root only)
    UsersFile,   // a regular file holding the user's own words, mode 0640
    NothingYet,  // a name nothing stands at: a link to it dangles
};

// The kinds this run can set up, and in `skipped` why any was left out. Windows under wine makes
// no links of the kind these tests plant, and a device node needs a system that lets this
// process make one (root, outside a container that forbids it).
std::vector<LinkTarget> link_targets(std::string* skipped);

struct PlantedTarget {
    LinkTarget kind;
    fs::path path;
    std::string what;  // names the case in messages
};

// Makes the target in `folder`, emptied first (and made when missing).
PlantedTarget make_link_target(LinkTarget kind, const fs::path& folder);

// Puts a symbolic link to the target at `name`, in place of whatever was there.
void plant_link(const fs::path& name, const PlantedTarget& target);

// Whether the target is still exactly as it was made, and nothing else appeared in its folder.
::testing::AssertionResult target_untouched(const PlantedTarget& target);

}  // namespace zarn::testing
