#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "common/home/zarnery.h"
#include "platform/file_text.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/link_targets.h"
#include "support/test_env.h"
#include "support/wine_start.h"

namespace zarn {
namespace fs_test {

namespace fs = std::filesystem;
using testing::TempDir;

fs::perms mode_of(const fs::path& p) {
    return fs::symlink_status(p).permissions() & fs::perms::mask;
}
constexpr fs::perms PRIVATE_FILE = fs::perms::owner_read | fs::perms::owner_write;

// A record, a pulse file or a cache with something else planted in its place: the read answers
// at once instead of waiting for a writer that never comes.
TEST(ReadFile, OnlyRegularFilesAndNeverWaits) {
    if (platform::is_windows()) GTEST_SKIP() << "no FIFOs or device files to plant on Windows";
    TempDir dir;
    testing::write_file(dir.path() / "record", "bytes");
    const auto mkfifo = platform::find_program("mkfifo");
    ASSERT_TRUE(mkfifo);
    platform::SpawnSpec spec;
    spec.exe = *mkfifo;
    spec.args = {platform::path_to_utf8(dir.path() / "fifo")};
    ASSERT_EQ(testing::run_child(spec, std::nullopt)->exit_code, 0);

    struct Case {
        fs::path path;
        std::optional<ErrorKind> kind;  // nullopt: read
    };
    const Case cases[] = {
        {dir.path() / "record", std::nullopt},
        {dir.path() / "fifo", ErrorKind::Io},
        {"/dev/zero", ErrorKind::Io},
        {dir.path(), ErrorKind::Io},
        {dir.path() / "missing", ErrorKind::NotFound},
    };
    for (const Case& c : cases) {
        const auto r = read_utf8_file(c.path);
        if (!c.kind) {
            ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message;
            EXPECT_EQ(*r, "bytes");
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.kind(), *c.kind) << c.path << ": " << r.error().message;
    }
}

TEST(PrivateFolders, MadeLevelsAreTheUsersAloneAndOthersLeftAsTheyAre) {
    if (platform::is_windows()) GTEST_SKIP() << "Windows folders keep the rights of the profile";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path deep = dir.path() / "a" / "b" / "c";
    ASSERT_TRUE(platform::create_private_dirs(deep).ok());
    for (const fs::path& p : {dir.path() / "a", dir.path() / "a" / "b", deep}) {
        EXPECT_EQ(mode_of(p), fs::perms::owner_all) << p;
    }
    EXPECT_EQ(mode_of(dir.path()), fs::perms(0755));
    // Again over what is there: nothing changes, and a file in the way is an error.
    fs::permissions(deep, fs::perms(0750));
    EXPECT_TRUE(platform::create_private_dirs(deep).ok());
    EXPECT_EQ(mode_of(deep), fs::perms(0750));
    testing::write_file(dir.path() / "file", "x");
    EXPECT_FALSE(platform::create_private_dirs(dir.path() / "file").ok());
    EXPECT_FALSE(platform::create_private_dirs(dir.path() / "file" / "sub").ok());
}

// A new file is the user's alone; a file the user already gave other rights keeps them.
TEST(PrivateFiles, AtomicWriteAndMarkers) {
    if (platform::is_windows()) GTEST_SKIP() << "Windows files keep the rights of the profile";
    TempDir dir;
    const fs::path fresh = dir.path() / "fresh.json";
    ASSERT_TRUE(atomic_write_string(fresh, "{}").ok());
    EXPECT_EQ(mode_of(fresh), PRIVATE_FILE);

    const fs::path chosen = dir.path() / "chosen.json";
    testing::write_file(chosen, "old");
    fs::permissions(chosen, fs::perms(0640));
    ASSERT_TRUE(atomic_write_string(chosen, "new").ok());
    EXPECT_EQ(testing::read_file(chosen), "new");
    EXPECT_EQ(mode_of(chosen), fs::perms(0640));

    // A temporary file left by a dead process that had our pid does not block the write.
    const std::string stale = "again.json." + std::to_string(platform::current_pid()) + ".";
    for (int counter = 0; counter < 8; ++counter) {
        testing::write_file(dir.path() / platform::u8path(stale + std::to_string(counter) + ".tmp"),
                            "x");
    }
    EXPECT_TRUE(atomic_write_string(dir.path() / "again.json", "ok").ok());
    EXPECT_EQ(testing::read_file(dir.path() / "again.json"), "ok");

    const fs::path marker = dir.path() / "ready";
    ASSERT_TRUE(platform::touch_private_file(marker, platform::MarkerContents::Keep).ok());
    EXPECT_EQ(mode_of(marker), PRIVATE_FILE);
    testing::write_file(marker, "kept");
    ASSERT_TRUE(platform::touch_private_file(marker, platform::MarkerContents::Keep).ok());
    EXPECT_EQ(testing::read_file(marker), "kept");
    ASSERT_TRUE(platform::touch_private_file(marker, platform::MarkerContents::Empty).ok());
    EXPECT_EQ(testing::read_file(marker), "");
}

TEST(PrivateFolders, OnlyTheUsersOwnUnsharedFolderIsTrusted) {
    if (platform::is_windows()) GTEST_SKIP() << "Windows folders keep the rights of the profile";
    TempDir dir;
    struct Case {
        fs::perms mode;
        bool trusted;
    };
    const Case cases[] = {
        {fs::perms(0700), true},  {fs::perms(0755), true},  {fs::perms(0500), true},
        {fs::perms(0770), false}, {fs::perms(0702), false}, {fs::perms(01777), false},
    };
    for (const Case& c : cases) {
        fs::permissions(dir.path(), c.mode);
        const Status s = platform::check_private_dir(dir.path());
        fs::permissions(dir.path(), fs::perms(0700));
        EXPECT_EQ(s.ok(), c.trusted) << std::oct << static_cast<unsigned>(c.mode);
        if (!s.ok()) {
            EXPECT_EQ(s.error().kind, ErrorKind::Refused);
        }
    }
    EXPECT_TRUE(platform::check_private_dir(dir.path() / "missing").ok());
}

// The writers that use one of the tool's own files where it lies refuse a link in its place:
// nothing is created, cut, appended to or written where the link leads, and the link is left for
// the user to see. A file written new refuses the name a link takes as well.
TEST(PrivateFiles, WritersInPlaceRefuseALinkAndLeaveItsTargetAlone) {
    struct Writer {
        const char* name;
        std::function<Status(const fs::path&)> write;
    };
    const Writer writers[] = {
        {"a marker kept",
         [](const fs::path& p) {
             return platform::touch_private_file(p, platform::MarkerContents::Keep);
         }},
        {"a marker emptied",
         [](const fs::path& p) {
             return platform::touch_private_file(p, platform::MarkerContents::Empty);
         }},
        {"a log line appended",
         [](const fs::path& p) {
             return platform::append_to_file(p, "a line\n", platform::LinkAtPath::Refuse);
         }},
        {"a new private file",
         [](const fs::path& p) { return platform::write_new_private_file(p, "new"); }},
    };
    TempDir dir;
    std::string skipped;
    for (const testing::LinkTarget kind : testing::link_targets(&skipped)) {
        for (const Writer& w : writers) {
            const auto target = testing::make_link_target(kind, dir.path() / "user");
            const fs::path name = dir.path() / "home" / "file";
            testing::plant_link(name, target);
            const Status s = w.write(name);
            EXPECT_FALSE(s.ok()) << w.name << " through " << target.what;
            EXPECT_TRUE(fs::is_symlink(name)) << w.name << " through " << target.what;
            EXPECT_TRUE(testing::target_untouched(target)) << w.name << " through " << target.what;
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

#ifndef _WIN32
// True when a process other than this one holds a lock on the file: a child asks the system.
bool another_process_sees_a_lock(const fs::path& file) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(file.c_str(), O_RDONLY);
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_GETLK, &probe) != 0) ::_exit(2);
        ::_exit(probe.l_type == F_UNLCK ? 1 : 0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A database file is made private before SQLite opens it. Another thread of the process may
// hold locks on it by then, and on POSIX closing any descriptor of a file frees all of the
// process's locks on it: the file there is never opened, so those locks hold. A link or a file
// already there is left as it is.
TEST(PrivateFiles, ADatabaseFileIsMadeWithoutOpeningWhatIsThere) {
    TempDir dir;
    const fs::path db = dir.path() / "spool.db";
    ASSERT_TRUE(platform::create_private_file_if_absent(db).ok());
    EXPECT_EQ(mode_of(db), PRIVATE_FILE);
    EXPECT_EQ(testing::read_file(db), "");

    testing::write_file(db, "pages");
    const int held = ::open(db.c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(held, F_SETLK, &lock), 0);
    ASSERT_TRUE(another_process_sees_a_lock(db));
    EXPECT_TRUE(platform::create_private_file_if_absent(db).ok());
    EXPECT_TRUE(another_process_sees_a_lock(db)) << "the lock was freed";
    EXPECT_EQ(testing::read_file(db), "pages");
    ::close(held);

    const fs::path user = dir.path() / "user";
    testing::write_file(user, "theirs");
    fs::create_symlink(user, dir.path() / "linked.db");
    EXPECT_TRUE(platform::create_private_file_if_absent(dir.path() / "linked.db").ok());
    EXPECT_TRUE(fs::is_symlink(dir.path() / "linked.db"));
    EXPECT_EQ(testing::read_file(user), "theirs");

    // Nothing but the names above is left in the folder.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"linked.db", "spool.db", "user"}));
}
#endif

// The environment file Claude Code names is the user's own: a link there is followed, to a
// regular file only.
TEST(PrivateFiles, AnAppendToTheUsersOwnFileFollowsItsLink) {
    if (platform::is_windows()) GTEST_SKIP() << "the tests under wine cannot make symbolic links";
    TempDir dir;
    const fs::path real = dir.path() / "dotfiles" / "env";
    testing::write_file(real, "export A=1\n");
    fs::create_symlink(real, dir.path() / "env");
    ASSERT_TRUE(
        platform::append_to_file(dir.path() / "env", "export B=2\n", platform::LinkAtPath::Follow)
            .ok());
    EXPECT_TRUE(fs::is_symlink(dir.path() / "env"));
    EXPECT_EQ(testing::read_file(real), "export A=1\nexport B=2\n");
    fs::remove(dir.path() / "env");
    fs::create_symlink("/dev/null", dir.path() / "env");
    EXPECT_FALSE(
        platform::append_to_file(dir.path() / "env", "x\n", platform::LinkAtPath::Follow).ok());
}

}  // namespace fs_test
}  // namespace zarn
