// Every command that registers a perch records the folder it ran in the same way, so the lookups
// that read `cwd` back (the project of a transcript, the perches of this folder) find them all.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/home/id_validate.h"
#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/live/live_perches.h"
#include "common/live/service_perch.h"
#include "common/session/perch_creation.h"
#include "platform/fs.h"
#include "support/test_env.h"
#include "zarn/poll_start.h"
#include "zarn/ring.h"

namespace zarn {
namespace fresh_perch_records_test {

namespace fs = std::filesystem;

class FreshPerchRecords : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        before_ = fs::current_path();
        project_ = tmp() / "my project";
        fs::create_directories(project_);
        fs::current_path(project_);
    }
    void TearDown() override { fs::current_path(before_); }

    fs::path project_;

  private:
    fs::path before_;
};

// The transient perch `ring` left behind; none when there is not exactly one.
std::string ring_perch() {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(zarnery_dir())) {
        const std::string name = platform::path_to_utf8(entry.path().filename());
        if (name.rfind("ring-", 0) == 0) found.push_back(name);
    }
    return found.size() == 1 ? found.front() : std::string();
}

struct Site {
    std::string name;
    // Writes a fresh record for a perch named after `tag` and returns the perch's id.
    std::function<std::string(const std::string& tag)> write;
};

const Site SITES[] = {
    {"setup",
     [](const std::string& tag) {
         const std::string id = "alpha" + tag;
         EXPECT_TRUE(setup_perch(id, "listen"));
         return id;
     }},
    {"live Self",
     [](const std::string& tag) {
         const std::string id = "selfy" + tag;
         EXPECT_NE(prepare_self_perch(id), SelfPerch::Failed);
         return id;
     }},
    {"live Psyche",
     [](const std::string& tag) {
         const std::string id = "selfy" + tag;
         EXPECT_TRUE(prepare_psyche_perch(id));
         return id + std::string(PSYCHE_SUFFIX);
     }},
    {"service",
     [](const std::string& tag) {
         const std::string id = "spine" + tag;
         auto opened = ServicePerch::open(id, PerchState::Spine, "spine.log");
         EXPECT_TRUE(opened) << opened.error().message;
         return id;
     }},
    {"listener start",
     [](const std::string& tag) {
         PollOptions opt;
         opt.id = "beta" + tag;
         EXPECT_TRUE(platform::create_private_dirs(perch_dir(opt.id)));
         EXPECT_TRUE(write_info_json(info_file(opt.id),
                                     start_record(opt, "s", 4242, std::nullopt, std::nullopt, {})));
         return opt.id;
     }},
    {"ring",
     [](const std::string&) {
         // Its name is made of the pid and the second: the earlier pass's perch goes first.
         if (const std::string earlier = ring_perch(); !earlier.empty()) {
             fs::remove_all(perch_dir(earlier));
         }
         // No answer can come: the transient perch stays with a record.
         (void)ring_main("nobody", std::nullopt, MessageInput{false, "anyone?\n", std::nullopt},
                         std::chrono::milliseconds(1));
         return ring_perch();
     }},
};

// Writes every site's record and returns what each recorded as `cwd`, by site.
std::vector<std::pair<std::string, std::optional<std::string>>> recorded_folders(
    const std::string& tag) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const Site& site : SITES) {
        SCOPED_TRACE(site.name);
        const std::string id = site.write(tag);
        if (id.empty()) {
            ADD_FAILURE() << "no perch written";
            continue;
        }
        const auto rec = read_info_json(info_file(id));
        EXPECT_TRUE(rec) << (rec ? "" : rec.error().message);
        out.emplace_back(site.name, rec ? rec->cwd : std::optional<std::string>("(no record)"));
    }
    return out;
}

TEST_F(FreshPerchRecords, EverySiteRecordsTheFolderInOneForm) {
    const std::string expected = to_forward_slash(project_);
    for (const auto& [site, cwd] : recorded_folders("")) {
        ASSERT_TRUE(cwd.has_value()) << site;
        EXPECT_EQ(*cwd, expected) << site;
        EXPECT_EQ(cwd->find('\\'), std::string::npos) << site << ": " << *cwd;
    }
#ifndef _WIN32
    // A folder removed under the running command cannot be read back: no site records a made-up
    // or empty one.
    fs::remove(project_);
    for (const auto& [site, cwd] : recorded_folders("-gone")) {
        EXPECT_EQ(cwd, std::nullopt) << site;
    }
#endif
}

#ifndef _WIN32
// On POSIX a backslash is part of a folder's name: every site records the folder it ran in, and
// the recorded text leads back to that folder.
TEST_F(FreshPerchRecords, ABackslashInTheFolderNameIsKeptOnPosix) {
    const std::vector<std::string> names = {"a\\b", "\\", "ends\\", "\\\\?\\C:\\x", "sub\\..\\up"};
    int n = 0;
    for (const auto& name : names) {
        project_ = tmp() / name;
        fs::create_directories(project_);
        fs::current_path(project_);
        const std::string expected = platform::path_to_utf8(fs::current_path());
        for (const auto& [site, cwd] : recorded_folders("-b" + std::to_string(n))) {
            ASSERT_TRUE(cwd.has_value()) << site << " in " << name;
            EXPECT_EQ(*cwd, expected) << site << " in " << name;
            std::error_code ec;
            EXPECT_TRUE(fs::equivalent(platform::u8path(*cwd), project_, ec))
                << site << ": " << *cwd;
        }
        ++n;
    }
}
#endif

}  // namespace fresh_perch_records_test
}  // namespace zarn
