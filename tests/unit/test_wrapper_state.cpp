/*
 * Tests for the wrapper handoff state file. write_atomic must produce exactly the expected
 * indented JSON and leave no temporary file beside it. load_and_delete must return the state once
 * and remove the file, so a second load finds nothing. Contents that are malformed, out of range,
 * repeated or otherwise refused load as nothing; every table row but the invalid UTF-8 one also
 * expects the file to be gone afterwards.
 */
#include <gtest/gtest.h>

#include "common/home/wrapper_state.h"
#include "support/test_env.h"

namespace zarn {
namespace wrapper_state_test {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class WrapperStateTest : public testing::HomeTest {};

TEST_F(WrapperStateTest, WritesTheExactFileAndLoadsItOnce) {
    const fs::path dir = tmp() / "perch";
    fs::create_directories(dir);
    const fs::path file = dir / "wrapper-state.json";
    const WrapperHandoffState st{"abc-123", 42, 1714000000};
    ASSERT_TRUE(write_atomic(file, st).ok());
    EXPECT_EQ(read_file(file),
              "{\n  \"session_uuid\": \"abc-123\",\n  \"gen\": 42,\n"
              "  \"last_fresh_launch_epoch\": 1714000000\n}");
    // Only the target file may remain, which shows the temporary used for the atomic write was
    // renamed or removed.
    for (const auto& e : fs::directory_iterator(dir)) {
        EXPECT_EQ(e.path().filename(), "wrapper-state.json");  // no temporary left beside it
    }
    EXPECT_EQ(load_and_delete(file), st);
    EXPECT_FALSE(fs::exists(file));
    // The first load deleted the file, so this one finds nothing and yields nullopt.
    EXPECT_EQ(load_and_delete(file), std::nullopt);
}

TEST_F(WrapperStateTest, ExtremesAndEscapesRoundTrip) {
    const fs::path file = tmp() / "wrapper-state.json";
    // The limits of each field: the largest u32 gen, and the smallest i64 epoch written as
    // -9223372036854775807 - 1. The uuid holds a quote, a backslash, a newline and a two-byte
    // UTF-8 character, each of which must be escaped and restored.
    const WrapperHandoffState st{"q\"\\\n\xC3\xA9", 4294967295u, -9223372036854775807LL - 1};
    ASSERT_TRUE(write_atomic(file, st).ok());
    EXPECT_EQ(load_and_delete(file), st);
}

TEST_F(WrapperStateTest, LoadAndDeleteTable) {
    struct Case {
        std::string name;
        std::string contents;
        bool loads;
        bool removed;
    };
    // Gives gen 1 and epoch -5, the values checked below whenever a row loads.
    const std::string good_tail = ",\"gen\":1,\"last_fresh_launch_epoch\":-5}";
    const std::vector<Case> cases = {
        {"compact", "{\"session_uuid\":\"s\"" + good_tail, true, true},
        {"unknown keys", "{\"x\":[1],\"session_uuid\":\"s\",\"x\":2" + good_tail, true, true},
        {"not json", "not json", false, true},
        {"empty", "", false, true},
        {"missing gen", "{\"session_uuid\":\"s\",\"last_fresh_launch_epoch\":1}", false, true},
        {"repeated key", "{\"session_uuid\":\"s\",\"session_uuid\":\"s\"" + good_tail, false, true},
        {"gen above u32",
         "{\"session_uuid\":\"s\",\"gen\":4294967296,\"last_fresh_launch_epoch\":1}", false, true},
        {"negative gen", "{\"session_uuid\":\"s\",\"gen\":-1,\"last_fresh_launch_epoch\":1}", false,
         true},
        {"fractional gen", "{\"session_uuid\":\"s\",\"gen\":1.5,\"last_fresh_launch_epoch\":1}",
         false, true},
        {"fractional epoch", "{\"session_uuid\":\"s\",\"gen\":1,\"last_fresh_launch_epoch\":1.0}",
         false, true},
        {"epoch above i64",
         "{\"session_uuid\":\"s\",\"gen\":1,\"last_fresh_launch_epoch\":9223372036854775808}",
         false, true},
        {"uuid not a string", "{\"session_uuid\":7" + good_tail, false, true},
        {"array", "[\"s\",1,1]", false, true},
        {"byte-order mark", "\xEF\xBB\xBF{\"session_uuid\":\"s\"" + good_tail, false, true},
        {"trailing text", "{\"session_uuid\":\"s\"" + good_tail + "x", false, true},
        {"not utf-8", "{\"session_uuid\":\"\xFF\"" + good_tail, false, false},
    };
    for (const auto& c : cases) {
        const fs::path file = tmp() / (c.name + ".json");
        write_file(file, c.contents);
        const auto got = load_and_delete(file);
        EXPECT_EQ(got.has_value(), c.loads) << c.name;
        if (got) {
            EXPECT_EQ(got->session_uuid, "s");
            EXPECT_EQ(got->gen, 1u);
            EXPECT_EQ(got->last_fresh_launch_epoch, -5);
        }
        // A true removed means the file is gone after the call; only the not-utf-8 row expects it
        // kept.
        EXPECT_EQ(!fs::exists(file), c.removed) << c.name;
    }
    // An absent file loads as nothing rather than stopping.
    EXPECT_EQ(load_and_delete(tmp() / "missing.json"), std::nullopt);
}

}  // namespace wrapper_state_test
}  // namespace zarn
