/*
 * Sets up the targets that the link tests plant, and checks them afterwards. link_targets probes
 * which kinds this run can make, and make_link_target builds one in an emptied folder of its own.
 * plant_link points a symbolic link at it, and target_untouched compares it against the same
 * constants it was made from. The user's words, the user's mode and the device numbers are shared
 * by making and checking, so both sides stay equal when either one changes.
 */
#include "support/link_targets.h"

#include <cerrno>
#include <cstring>

#include "platform/fs.h"
#include "support/test_env.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

namespace zarn::testing {

namespace {

// Written when the target is made and compared byte for byte when it is checked.
const std::string USERS_WORDS = "the user's own notes, never the tool's\n";
constexpr fs::perms USERS_MODE =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;

#ifndef _WIN32
// The numbers of the null device: writing to it harms nothing even when the tool does.
const dev_t NULL_DEVICE = makedev(1, 3);

// Empty when the node was made; otherwise why not.
std::string make_device(const fs::path& p) {
    // errno is read in the same statement, before any other call can overwrite it.
    if (::mknod(p.c_str(), S_IFCHR | 0600, NULL_DEVICE) != 0) return std::strerror(errno);
    return {};
}
#endif

}  // namespace

std::vector<LinkTarget> link_targets(std::string* skipped) {
    if (platform::is_windows()) {
        if (skipped) *skipped = "the tests under wine cannot make symbolic links or device nodes";
        return {};
    }
    // The user's file and the empty name need no privilege, so they are offered on every run that
    // gets past the wine check.
    std::vector<LinkTarget> out = {LinkTarget::UsersFile, LinkTarget::NothingYet};
#ifndef _WIN32
    TempDir probe;
    // The probe node goes in a throwaway folder of its own, apart from any target folder, so a
    // test's folders never hold it.
    if (const std::string why = make_device(probe.path() / "dev"); why.empty()) {
        out.insert(out.begin(), LinkTarget::Device);
    } else if (skipped) {
        *skipped = "this process may not make a device node (mknod: " + why + ")";
    }
#endif
    return out;
}

PlantedTarget make_link_target(LinkTarget kind, const fs::path& folder) {
    // The folder is emptied first because target_untouched fails on any entry beside the target,
    // so leftovers from an earlier case would count against the tool.
    fs::remove_all(folder);
    fs::create_directories(folder);
    PlantedTarget t{kind, {}, {}};
    switch (kind) {
        case LinkTarget::Device:
            t.path = folder / "device";
            t.what = "a link to a device";
#ifndef _WIN32
            // A refused mknod is recorded as a test failure, yet the target is still returned, and
            // the later check reports it again.
            EXPECT_EQ(make_device(t.path), "");
#endif
            break;
        case LinkTarget::UsersFile:
            t.path = folder / "notes.txt";
            t.what = "a link to a user's file";
            write_file(t.path, USERS_WORDS);
            // replace sets exactly USERS_MODE whatever umask write_file ran under, and
            // target_untouched compares the mode exactly.
            fs::permissions(t.path, USERS_MODE, fs::perm_options::replace);
            break;
        case LinkTarget::NothingYet:
            // Nothing is made here: the check expects not_found, so the link dangles until
            // something is written through it.
            t.path = folder / "nothing-yet";
            t.what = "a link to a name where nothing is";
            break;
    }
    return t;
}

void plant_link(const fs::path& name, const PlantedTarget& target) {
    std::error_code ec;
    fs::remove(name, ec);
    fs::create_directories(name.parent_path());
    fs::create_symlink(target.path, name);
}

::testing::AssertionResult target_untouched(const PlantedTarget& target) {
    std::error_code ec;
    // symlink_status does not follow links, so a target replaced by a link reads as a link and not
    // as what it points at.
    const auto st = fs::symlink_status(target.path, ec);
    switch (target.kind) {
        case LinkTarget::Device: {
            if (st.type() != fs::file_type::character)
                return ::testing::AssertionFailure() << "the device is no longer a device";
#ifndef _WIN32
            struct stat raw {};
            // The device numbers are compared as well, since another character device in its place
            // would pass the type check.
            if (::lstat(target.path.c_str(), &raw) != 0 || raw.st_rdev != NULL_DEVICE)
                return ::testing::AssertionFailure() << "the device node changed";
#endif
            break;
        }
        case LinkTarget::UsersFile:
            if (st.type() != fs::file_type::regular)
                return ::testing::AssertionFailure() << "the user's file is no longer a file";
            if (read_file(target.path) != USERS_WORDS)
                return ::testing::AssertionFailure()
                       << "the user's file now holds: " << read_file(target.path);
            // The bits are compared exactly within perms::mask, so a change to any permission bit
            // fails.
            if ((st.permissions() & fs::perms::mask) != USERS_MODE)
                return ::testing::AssertionFailure() << "the user's file changed its mode";
            break;
        case LinkTarget::NothingYet:
            if (st.type() != fs::file_type::not_found)
                return ::testing::AssertionFailure() << "something was made where nothing was";
            break;
    }
    // Any other entry in the target's folder, such as a temporary or side file written beside it,
    // fails the check.
    for (const auto& entry : fs::directory_iterator(target.path.parent_path())) {
        if (entry.path() != target.path)
            return ::testing::AssertionFailure()
                   << "left beside the target: " << platform::path_to_utf8(entry.path());
    }
    return ::testing::AssertionSuccess();
}

}  // namespace zarn::testing
