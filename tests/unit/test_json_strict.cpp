#include <gtest/gtest.h>

#include <limits>

#include "util/json_strict.h"

namespace zarn {
namespace {

TEST(JsonStrict, RejectsWhatALenientParserLetsThrough) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"\xEF\xBB\xBF{}", "expected value"},  // byte-order mark
        {"{} x", "trailing characters"},
        {"{}{}", "trailing characters"},
        {"", "EOF while parsing a value"},
        {"{\"a\":1,}", "key must be a string"},
        {"[1,]", "expected value"},
        {"01", "invalid number"},
        {"1.", "invalid number"},
        {"-", "EOF while parsing a value"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"\"\\x\"", "invalid escape"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape"},
        {"\"\\udc00\"", "lone trailing surrogate in hex escape"},
        {"\"\xC3\x28\"", "invalid UTF-8"},
        {"{'a':1}", "key must be a string"},
        {"nul", "expected value"},
        {std::string(200, '['), "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        auto r = json::parse(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
}

TEST(JsonStrict, KeepsRepeatedKeysInDocumentOrder) {
    auto r = json::parse(" {\"a\":1,\"b\":2,\"a\":3}\r\n\t ");
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r->members.size(), 3u);
    EXPECT_EQ(r->members[0].key, "a");
    EXPECT_EQ(r->members[2].key, "a");
    EXPECT_EQ(r->find("a")->text, "3");  // the lenient lookup takes the last
    EXPECT_EQ(r->find("zz"), nullptr);
}

TEST(JsonStrict, DecodesEscapes) {
    auto r = json::parse(R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->text, "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonStrict, IntegerAccessorsCheckRangeExactly) {
    struct Case {
        std::string literal;
        std::optional<std::uint64_t> u64;
        std::optional<std::uint32_t> u32;
        std::optional<std::int64_t> i64;
    };
    const auto i64min = std::numeric_limits<std::int64_t>::min();
    const std::vector<Case> cases = {
        {"0", 0, 0, 0},
        {"4294967295", 4294967295u, 4294967295u, 4294967295},
        {"4294967296", 4294967296u, std::nullopt, 4294967296},
        {"18446744073709551615", 18446744073709551615u, std::nullopt, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
        {"9223372036854775807", 9223372036854775807u, std::nullopt, 9223372036854775807},
        {"-9223372036854775808", std::nullopt, std::nullopt, i64min},
        {"-9223372036854775809", std::nullopt, std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt, -1},
        {"-0", std::nullopt, std::nullopt, 0},
        {"12.5", std::nullopt, std::nullopt, std::nullopt},
        {"1.0", std::nullopt, std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = json::parse(c.literal);
        ASSERT_TRUE(r.ok()) << c.literal;
        EXPECT_EQ(r->text, c.literal);
        EXPECT_EQ(r->as_u64(), c.u64) << c.literal;
        EXPECT_EQ(r->as_u32(), c.u32) << c.literal;
        EXPECT_EQ(r->as_i64(), c.i64) << c.literal;
    }
    auto s = json::parse("\"5\"");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->as_u64(), std::nullopt);
}

TEST(JsonStrict, WriterEscapesExactly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x0b\x1b", "\"\\u000b\\u001b\""},
        {"/ \x7f caf\xC3\xA9 \xF0\x9F\x98\x80", "\"/ \x7f caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},  // bad byte replaced, never thrown
    };
    for (const auto& c : cases) EXPECT_EQ(json::quote(c.in), c.out) << c.in;
}

TEST(JsonStrict, CompactDumpRoundTrips) {
    const std::string text = "{\"a\":[1,-2.5e3,true,false,null],\"b\":{\"c\":\"d\\n\"},\"a\":{}}";
    auto r = json::parse(text);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(json::dump_compact(*r), text);
}

}  // namespace
}  // namespace zarn
