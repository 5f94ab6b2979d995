// A link planted in place of one of the home's own files is never written through: whatever the
// command that writes the file does, the link's target (a device, a file of the user's, a name
// where nothing is yet) stays as it was, and nothing appears beside it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/home/perch_record.h"
#include "common/home/refused_builds.h"
#include "common/home/zarnery.h"
#include "common/live/inflight_record.h"
#include "common/messaging/registry.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/e2e.h"
#include "support/link_targets.h"
#include "support/test_env.h"

namespace zarn {
namespace home_links_e2e_test {

namespace fs = std::filesystem;
using testing::Ran;
using testing::run_zarn;

class HomeLinks : public testing::HomeTest {
  protected:
    void SetUp() override {
        HomeTest::SetUp();
        project_ = tmp() / "project";
        fs::create_directories(project_);
    }

    // A fresh home, as far as this process knows it too.
    void fresh_home() {
        fs::remove_all(home());
        forget_checked_folders();
        fs::create_directories(home());
    }

    void zarn_ok(const std::vector<std::string>& args, const std::string& input = "") {
        const Ran r = run_zarn(args, input, project_);
        EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
    }

    // Runs the command that writes a row's file. It may write (a whole file replaces the link)
    // or refuse the link (a lock, a marker, a database): either keeps the target, which alone is
    // judged; what the command said goes into the failure message.
    void note(const std::vector<std::string>& args, const std::string& input = "") {
        const Ran r = run_zarn(args, input, project_);
        last_ = args[0] + " exited " + std::to_string(r.code) + ": " + r.err;
    }

    // One of the home's own files: how the test gets a home ready for the command (its path is
    // returned), and the command (or the library call every such command makes) that writes it.
    struct Row {
        const char* file;
        std::function<fs::path()> prepare;
        std::function<void()> write;
    };

    std::vector<Row> rows() {
        const std::string session = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
        const BuildLook look{platform::u8path("/p/999.0.0/zarn"), "999.0.0",
                             platform::FileStamp{100, {1700000000, 5}}};
        const auto remember = [look] {
            remember_build_verdict(look, make_error(ErrorKind::Refused, "did not answer"));
        };
        return {
            {"the refusal memory", [&] { return home() / std::string(REFUSED_BUILDS_FILE); },
             remember},
            {"the refusal memory's lock", [&] { return home() / std::string(REFUSED_BUILDS_LOCK); },
             remember},
            {"the session cache",
             [&, session] {
                 platform::env_set("ZARN_SESSION_ID", session);
                 zarn_ok({"setup", "by-session"});
                 return home() / "zarnery" / ".session-cache";
             },
             [&] {
                 note({"whoami"});
                 platform::env_unset("ZARN_SESSION_ID");
             }},
            {"a perch's ready marker",
             [&] {
                 fs::create_directories(perch_dir("alice"));
                 return ready_file("alice");
             },
             [&] {
                 note({"setup", "alice"});
             }},
            {"a perch record's lock",
             [&] {
                 fs::create_directories(perch_dir("alice"));
                 return perch_dir("alice") / "info.json.lock";
             },
             [&] {
                 note({"setup", "alice"});
             }},
            {"the commune epoch",
             [&] {
                 fs::create_directories(perch_dir("t-psyche"));
                 auto info = InfoJson::create("t-psyche", "listen", 1, "12-34", PerchState::Psyche,
                                              std::nullopt, std::nullopt);
                 info.pid = PidValue::text("BUSY");
                 testing::write_file(info_file("t-psyche"), info.to_json());
                 fs::create_directories(perch_dir("t"));
                 return last_commune_epoch_path("t");
             },
             [&] {
                 note({"live", "commune", "t"}, "what I did\n");
             }},
            // Its writers only ever renamed or linked a new file into place, so it never followed
            // a link; the row keeps it so.
            {"the in-flight record",
             [&] {
                 fs::create_directories(perch_dir("t-psyche"));
                 return perch_dir("t-psyche") / std::string(INFLIGHT_FILE);
             },
             [&] {
                 const fs::path file = perch_dir("t-psyche") / std::string(INFLIGHT_FILE);
                 (void)hold_inflight(file, "held by the inner poll");
                 (void)write_inflight(file, {"offered again by the wrapper", 2});
             }},
            {"the registry", [&] { return zarnery_dir() / ".registry"; },
             [&] { (void)register_agent("alice", "127.0.0.1:9", zarnery_dir()); }},
            {"a perch's spool",
             [&] {
                 zarn_ok({"setup", "bob"});
                 return perch_dir("bob") / "spool.db";
             },
             [&] {
                 note({"send", "bob", "alice"}, "hello\n");
             }},
            {"a perch's has-messages marker",
             [&] {
                 zarn_ok({"setup", "bob"});
                 return perch_dir("bob") / ".has-messages";
             },
             [&] {
                 note({"send", "bob", "alice"}, "hello\n");
             }},
        };
    }

    // Every row with a link to one kind of target in its file's place.
    void check_every_row(testing::LinkTarget kind) {
        int n = 0;
        for (const Row& row : rows()) {
            fresh_home();
            last_ = "a library call";
            const auto target =
                testing::make_link_target(kind, tmp() / ("user-" + std::to_string(n++)));
            testing::plant_link(row.prepare(), target);
            row.write();
            EXPECT_TRUE(testing::target_untouched(target))
                << row.file << " with " << target.what << " in its place (" << last_ << ")";
        }
    }

    fs::path project_;
    std::string last_;
};

TEST_F(HomeLinks, NoCommandWritesThroughALinkInPlaceOfTheHomesOwnFiles) {
    std::string skipped;
    const auto kinds = testing::link_targets(&skipped);
    for (const testing::LinkTarget kind : kinds) check_every_row(kind);
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace home_links_e2e_test
}  // namespace zarn
