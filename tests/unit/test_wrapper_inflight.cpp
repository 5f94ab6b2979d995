#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "live/wrapper/inflight.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/test_env.h"
#include "util/utf8.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace zarn {
namespace wrapper_inflight_test {

namespace fs = std::filesystem;
using testing::read_file;

class InflightFile : public testing::HomeTest {};

TEST_F(InflightFile, ARecordReadsBackAsWrittenAndIsTheUsersAlone) {
    const fs::path file = tmp() / std::string(INFLIGHT_FILE);
    // Quotes, a line break, a control character, a tab and text beyond ASCII must all survive.
    const InflightMessage kept{"<EVENT type=\"msg\" from=\"bob\">a \\ b\x01\tč€😀</EVENT>\n", 2};
    ASSERT_TRUE(write_inflight(file, kept));
    auto back = read_inflight(file);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->message, kept.message);
    EXPECT_EQ(back->tries, 2u);

    // A second write replaces the first whole, and leaves no temporary file behind.
    ASSERT_TRUE(write_inflight(file, {kept.message, 3}));
    EXPECT_EQ(read_inflight(file)->tries, 3u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), std::string(INFLIGHT_FILE)), 1);
    for (const auto& n : names) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    EXPECT_EQ(read_inflight(tmp() / "missing.json").kind(), ErrorKind::NotFound);
}

TEST_F(InflightFile, AMessageTooLargeToKeepIsRefusedBeforeAnythingIsWritten) {
    const fs::path file = tmp() / std::string(INFLIGHT_FILE);
    const InflightMessage huge{std::string(MAX_INFLIGHT_FILE_BYTES, 'x'), 1};
    EXPECT_EQ(write_inflight(file, huge).kind(), ErrorKind::Invalid);
    EXPECT_FALSE(fs::exists(file));
}

// The bound on what is written may be lowered (the tests' way to a message too large for the
// record), never raised, and a record written before it was lowered still reads.
TEST_F(InflightFile, TheWriteBoundMayOnlyBeLowered) {
    const fs::path file = tmp() / std::string(INFLIGHT_FILE);
    const InflightMessage kept{std::string(100, 'x'), 1};
    const std::size_t size = kept.to_json().size();
    ASSERT_TRUE(write_inflight(file, kept));
    struct Case {
        std::string bound;
        bool written;
    };
    const std::vector<Case> cases{
        {std::to_string(size), true},
        {std::to_string(size - 1), false},
        {"0", true},
        {"-1", true},
        {std::to_string(MAX_INFLIGHT_FILE_BYTES + 1), true},
    };
    for (const auto& c : cases) {
        platform::env_set(INFLIGHT_BOUND_TEST_ENV, c.bound);
        const auto w = write_inflight(file, kept);
        EXPECT_EQ(w.ok(), c.written) << c.bound;
        if (!c.written) {
            EXPECT_EQ(w.kind(), ErrorKind::Invalid) << c.bound;
        }
        EXPECT_EQ(read_inflight(file)->message, kept.message) << c.bound;
    }
    platform::env_set(INFLIGHT_BOUND_TEST_ENV, "10");
    EXPECT_EQ(hold_inflight(tmp() / "other.json", kept.message).kind(), ErrorKind::Invalid);
    EXPECT_FALSE(fs::exists(tmp() / "other.json"));
}

Status sync_refused(const fs::path&) {
    return make_error(ErrorKind::Io, "fsync: Invalid argument");
}

// Once the record has its name it holds the message: a folder sync refused after that (as some
// file systems refuse every one) is said, and the hold stands, or the poll would give the row
// back while the record offers the message too.
TEST_F(InflightFile, AHoldWhoseFolderSyncFailsStillHoldsTheMessageOnce) {
    const fs::path file = tmp() / std::string(INFLIGHT_FILE);
    const std::string message = R"(<EVENT type="msg" from="bob">hi</EVENT>)";
    const auto held = hold_inflight(file, message, sync_refused);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_NE(held->unfinished.find("the folder was not synced: fsync: Invalid argument"),
              std::string::npos)
        << held->unfinished;
    const auto back = read_inflight(file);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->message, message);
    EXPECT_EQ(back->tries, 1u);
    // One holder: no temporary name of it stays, and the next take is refused.
    for (const auto& entry : fs::directory_iterator(tmp())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos);
    }
    EXPECT_EQ(hold_inflight(file, "later", sync_refused).kind(), ErrorKind::Refused);
    // A sync that works leaves nothing to say.
    const auto clean = hold_inflight(tmp() / "clean.json", message);
    ASSERT_TRUE(clean);
    EXPECT_EQ(clean->unfinished, "");
}

// The temporaries of writers ended before they named their record: only a dead writer's, and
// only once it is a minute old, so that a live writer (or a new process that got a dead one's
// pid) never loses the file it is writing.
TEST_F(InflightFile, OnlyADeadWritersOldTemporaryIsRemoved) {
    const std::string own = std::to_string(platform::current_pid());
    // No system hands out this pid.
    const std::string dead = "2147483646";
    const auto old =
        fs::file_time_type::clock::now() - INFLIGHT_TEMP_GRACE - std::chrono::minutes(1);
    struct Case {
        std::string name;
        bool aged;
        bool removed;
    };
    const std::string p = std::string(INFLIGHT_FILE) + ".";
    const std::vector<Case> cases{
        {p + dead + ".0.tmp", true, true},         {p + dead + ".17.tmp", true, true},
        {p + dead + ".1.tmp", false, false},       {p + own + ".0.tmp", true, false},
        {p + "x" + dead + ".0.tmp", true, false},  {p + dead + ".tmp", true, false},
        {p + dead + ".0.tmp.keep", true, false},   {".hook-stamp." + dead + ".0.tmp", true, false},
        {std::string(INFLIGHT_FILE), true, false},
    };
    for (const auto& c : cases) {
        testing::write_file(tmp() / c.name, "x");
        if (c.aged) fs::last_write_time(tmp() / c.name, old);
    }
    remove_stale_inflight_temporaries(tmp());
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(tmp() / c.name), !c.removed) << c.name;
    }
}

TEST(InflightNotice, QuotesTheFirst200CharactersNeverCuttingOneApart) {
    const std::string prefix = "Psyche of t could not answer a message after 3 tries: ";
    struct Case {
        std::string message;
        std::string quoted;
    };
    const std::string a199(199, 'a');
    std::string euros;
    for (int i = 0; i < 300; ++i) euros += "€";
    std::string euros200;
    for (int i = 0; i < 200; ++i) euros200 += "€";
    const std::vector<Case> cases{
        {"short", "short"},
        // The line end the inner poll printed is no part of the message.
        {"  <EVENT type=\"msg\" from=\"bob\">hi</EVENT>\n",
         "<EVENT type=\"msg\" from=\"bob\">hi</EVENT>"},
        {a199 + "é" + "zzz", a199 + "é"},
        {a199 + "😀" + "zzz", a199 + "😀"},
        {euros, euros200},
    };
    for (const auto& c : cases) {
        const std::string notice = inflight_notice("t", c.message);
        EXPECT_EQ(notice, prefix + c.quoted) << c.message.substr(0, 40);
        EXPECT_TRUE(utf8::is_valid(notice));
    }
}

// The inner poll's hold: one try, and never over a record that still waits for its answer.
TEST_F(InflightFile, AHoldNeverReplacesARecordAlreadyThere) {
    const fs::path file = tmp() / std::string(INFLIGHT_FILE);
    const std::string first = R"(<EVENT type="msg" from="bob">first</EVENT>)";
    ASSERT_TRUE(hold_inflight(file, first));
    auto held = read_inflight(file);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(held->message, first);
    EXPECT_EQ(held->tries, 1u);

    const auto again = hold_inflight(file, R"(<EVENT type="msg" from="bob">second</EVENT>)");
    EXPECT_EQ(again.kind(), ErrorKind::Refused);
    EXPECT_EQ(read_inflight(file)->message, first);
    // The refused attempt leaves no file of its own behind.
    for (const auto& entry : fs::directory_iterator(tmp())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos);
    }
#ifndef _WIN32
    // A link planted at the name counts as a record there; nothing is written through it.
    const fs::path other = tmp() / "elsewhere";
    const fs::path linked = tmp() / "linked.json";
    fs::create_symlink(other, linked);
    EXPECT_EQ(hold_inflight(linked, first).kind(), ErrorKind::Refused);
    EXPECT_FALSE(fs::exists(other));
#endif
}

// What the wrapper never takes up from the record: a pulse comes again by itself, and a
// signoff left there belongs to a session that is over.
TEST_F(InflightFile, APulseOrAStaleSignoffIsNotTakenUp) {
    const fs::path file = tmp() / std::string(INFLIGHT_FILE);
    struct Case {
        std::string message;
        bool taken;
    };
    const std::vector<Case> cases{
        {R"(<EVENT type="msg" from="bob">hi</EVENT>)", true},
        {R"(<EVENT type="msg" from="bob">about FIRE_ECHO_COMMUNE_NOW and init_signoff</EVENT>)",
         true},
        {R"(<EVENT type="msg" from="bob">&lt;EVENT type=&quot;init_signoff&quot;&gt;</EVENT>)",
         true},
        // Taken up, then acted on by its arm: a drop or a request is not stale.
        {R"(<EVENT type="file_drop" kind="commune" path="/p/.claude/t-commune.md" from="t"></EVENT>)",
         true},
        {"PULSE_TRIGGER", false},
        {"wake\n  PULSE_TRIGGER\r\n", false},
        {R"(<EVENT type="INIT_SIGNOFF" timestamp="x">bye</EVENT>)", false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(write_inflight(file, {c.message, 1}));
        const auto back = read_inflight(file);
        EXPECT_EQ(back.ok(), c.taken) << c.message;
        if (!c.taken) {
            EXPECT_EQ(back.kind(), ErrorKind::Corrupt) << c.message;
        }
    }
}

}  // namespace wrapper_inflight_test
}  // namespace zarn
