#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "live/wrapper/inflight.h"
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
