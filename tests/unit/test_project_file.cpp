#include <gtest/gtest.h>

#include <chrono>

#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/project_file.h"
#include "support/planted.h"
#include "support/test_env.h"

namespace zarn {
namespace project_file_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class ProjectFile : public ::testing::Test {
  protected:
    fs::path folder() const { return dir_.path() / "proj" / ".claude"; }
    fs::path file() const { return folder() / "t-commune.md"; }
    fs::path scratch() const { return dir_.path() / "outside"; }

  private:
    TempDir dir_;
};

TEST_F(ProjectFile, ReadsAFileOfTheUsersOwnWithItsIdentity) {
    write_file(file(), "Self's words\n");
    const auto read = platform::read_project_file(file());
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(read->bytes, "Self's words\n");
    EXPECT_EQ(read->identity.size, 13u);
    const auto looked = platform::inspect_project_file(file());
    ASSERT_TRUE(looked.ok()) << looked.error().message;
    EXPECT_EQ(*looked, read->identity);

    // Exactly at the cap still counts; one byte more does not.
    write_file(file(), std::string(16, 'a'));
    EXPECT_TRUE(platform::read_project_file(file(), 16).ok());
    write_file(file(), std::string(17, 'a'));
    const auto over = platform::read_project_file(file(), 16);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.kind(), ErrorKind::Refused);
    EXPECT_EQ(over.error().message, "it is larger than 16 bytes");

    // A folder its group may write is an ordinary one where users get a file-creation mask
    // of 002; only others' write access refuses it.
    if (!platform::is_windows()) {
        write_file(file(), "Self's words\n");
        fs::permissions(folder(), fs::perms(0770));
        EXPECT_TRUE(platform::read_project_file(file()).ok());
        fs::permissions(folder(), fs::perms(0700));
    }

    // Nothing there, or no folder at all: nothing to say.
    fs::remove(file());
    EXPECT_EQ(platform::read_project_file(file()).kind(), ErrorKind::NotFound);
    EXPECT_EQ(platform::read_project_file(scratch() / ".claude" / "x.md").kind(),
              ErrorKind::NotFound);
}

// Whatever was planted is refused with its reason and left exactly as it was.
TEST_F(ProjectFile, RefusesWhatARepositoryOrAnotherUserPlanted) {
    std::string skipped;
    for (const auto kind : testing::plants(&skipped)) {
        const auto planted = testing::plant(kind, file(), scratch());
        const auto read = platform::read_project_file(file());
        ASSERT_FALSE(read.ok()) << planted.name;
        EXPECT_EQ(read.kind(), ErrorKind::Refused) << planted.name;
        EXPECT_EQ(read.error().message, planted.reason) << planted.name;
        const auto looked = platform::inspect_project_file(file());
        ASSERT_FALSE(looked.ok()) << planted.name;
        EXPECT_EQ(looked.error().message, planted.reason) << planted.name;
        // A write through it is refused too, and so is a lock on it (which would create a file
        // where the link points, or lock another's); nothing is left beside it.
        const auto wrote = platform::write_project_file(file(), "history");
        EXPECT_EQ(wrote.kind(), ErrorKind::Refused) << planted.name;
        const auto locked = platform::lock_project_file(file(), std::chrono::milliseconds(0));
        ASSERT_FALSE(locked.ok()) << planted.name;
        EXPECT_EQ(locked.kind(), ErrorKind::Refused) << planted.name;
        EXPECT_EQ(locked.error().message, planted.reason) << planted.name;
        EXPECT_TRUE(testing::still_there(planted, file())) << planted.name;
        std::size_t entries = 0;
        for (const auto& e : fs::directory_iterator(file().parent_path()))
            entries += !e.path().empty();
        EXPECT_EQ(entries, 1u) << planted.name;
    }
    if (!skipped.empty()) GTEST_SKIP() << "the other cases passed; left out: " << skipped;
}

// The lock beside a project file: one holder at a time, the same lock as the plain one on that
// file, and its side file stays for the next holder.
TEST_F(ProjectFile, LockHasOneHolderAndItsSideFileStays) {
    using std::chrono::milliseconds;
    fs::create_directories(folder());
    const fs::path lock = folder() / "history.lock";
    {
        auto held = platform::lock_project_file(lock, milliseconds(0));
        ASSERT_TRUE(held.ok()) << held.error().message;
        EXPECT_EQ(platform::lock_project_file(lock, milliseconds(20)).kind(), ErrorKind::Timeout);
        EXPECT_EQ(platform::FileLock::try_acquire(lock).kind(), ErrorKind::Refused);
    }
    {
        auto plain = platform::FileLock::try_acquire(lock);
        ASSERT_TRUE(plain.ok());
        EXPECT_EQ(platform::lock_project_file(lock, milliseconds(0)).kind(), ErrorKind::Timeout);
    }
    EXPECT_TRUE(platform::lock_project_file(lock, milliseconds(0)).ok());
    EXPECT_TRUE(fs::is_regular_file(lock));
    if (!platform::is_windows()) {
        EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    // Without its folder there is nothing to lock, and no folder is made for it.
    EXPECT_EQ(platform::lock_project_file(scratch() / "none" / "f.lock", milliseconds(0)).kind(),
              ErrorKind::NotFound);
    EXPECT_FALSE(fs::exists(scratch() / "none"));
}

TEST_F(ProjectFile, AFolderThatFailsButHoldsNoSuchFileSaysNothing) {
    if (platform::is_windows()) GTEST_SKIP() << "folder modes and links are POSIX here";
    fs::create_directories(folder());
    fs::permissions(folder(), fs::perms(0777));
    EXPECT_EQ(platform::read_project_file(file()).kind(), ErrorKind::NotFound);
    EXPECT_EQ(platform::check_project_folder(folder()).kind(), ErrorKind::Refused);
    EXPECT_EQ(platform::check_project_folder(folder()).error().message,
              "its folder is writable by others");
    // Nothing is written into it either.
    EXPECT_EQ(platform::write_project_file(file(), "x").kind(), ErrorKind::Refused);
    EXPECT_FALSE(fs::exists(file()));
}

// A drop file is deleted only while it is the very file that was read, unchanged.
TEST_F(ProjectFile, RemovesOnlyTheFileThatWasRead) {
    struct Case {
        std::string name;
        void (*meanwhile)(const fs::path& file);
        bool removed;
    };
    const std::vector<Case> cases = {
        {"untouched", [](const fs::path&) {}, true},
        {"rewritten in place", [](const fs::path& f) { write_file(f, "Self wrote more since\n"); },
         false},
        {"replaced by a new file",
         [](const fs::path& f) {
             write_file(fs::path(f).concat(".new"), "words\n");
             fs::rename(fs::path(f).concat(".new"), f);
         },
         false},
        {"gone", [](const fs::path& f) { fs::remove(f); }, false},
    };
    for (const auto& c : cases) {
        write_file(file(), "words\n");
        const auto read = platform::read_project_file(file());
        ASSERT_TRUE(read.ok()) << c.name;
        c.meanwhile(file());
        const bool was_there = fs::exists(file());
        const std::string before = was_there ? read_file(file()) : "";
        const auto removed = platform::remove_project_file(file(), read->identity);
        EXPECT_EQ(removed.ok(), c.removed) << c.name;
        if (c.removed) {
            EXPECT_FALSE(fs::exists(file())) << c.name;
        } else if (was_there) {
            EXPECT_EQ(removed.error().message, "it changed since it was read") << c.name;
            EXPECT_EQ(read_file(file()), before) << c.name;
        } else {
            EXPECT_EQ(removed.kind(), ErrorKind::NotFound) << c.name;
        }
    }
}

TEST_F(ProjectFile, WriteReplacesTheNameAndLeavesNoTemporaryFile) {
    write_file(file(), "old");
    ASSERT_TRUE(platform::write_project_file(file(), "new history").ok());
    EXPECT_EQ(read_file(file()), "new history");
    fs::remove(file());
    ASSERT_TRUE(platform::write_project_file(file(), "first").ok());
    EXPECT_EQ(read_file(file()), "first");
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(folder())) entries += !e.path().empty();
    EXPECT_EQ(entries, 1u);
    // A missing folder is not made here.
    EXPECT_EQ(platform::write_project_file(scratch() / "none" / "f", "x").kind(),
              ErrorKind::NotFound);
}

}  // namespace project_file_test
}  // namespace zarn
