/*
 * Pins down the strict JSON parser, its integer accessors, its writer and its record readers by
 * their exact outputs and error texts. Parsing keeps every member in document order and each
 * number's literal text, so dump_compact can reproduce the input. The record reader maps keys to
 * indices and hands each value to a callback, which fills a field through read_field; every
 * failure there is of kind Corrupt.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "util/json_strict.h"

namespace zarn {
namespace json_strict_test {

TEST(JsonStrict, RejectsWhatALenientParserLetsThrough) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Each row must fail with exactly this message. The last row fails on the default depth bound
    // before the text runs out, so it reports recursion rather than EOF.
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
    // Whitespace before and after the value, including carriage return and tab, is accepted.
    auto r = json::parse(" {\"a\":1,\"b\":2,\"a\":3}\r\n\t ");
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(r->members.size(), 3u);
    EXPECT_EQ(r->members[0].key, "a");
    EXPECT_EQ(r->members[2].key, "a");
    EXPECT_EQ(r->find("a")->text, "3");  // the lenient lookup takes the last
    // A key that is absent gives a null pointer, not an error.
    EXPECT_EQ(r->find("zz"), nullptr);
}

TEST(JsonStrict, DecodesEscapes) {
    auto r = json::parse(R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->text, "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

// An accessor gives a value only for an integer literal with no fraction or exponent that fits its
// type. "-0" is zero for as_i64 but refused by as_u64, and "1.0" is refused by all three.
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
        // The literal is kept exactly as written, not normalized.
        EXPECT_EQ(r->text, c.literal);
        EXPECT_EQ(r->as_u64(), c.u64) << c.literal;
        EXPECT_EQ(r->as_u32(), c.u32) << c.literal;
        EXPECT_EQ(r->as_i64(), c.i64) << c.literal;
    }
    // A string made of digits is not a number to the accessors.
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
        {"a\xFF"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},  // bad byte replaced, never thrown
    };
    for (const auto& c : cases) EXPECT_EQ(json::quote(c.in), c.out) << c.in;
}

TEST(JsonStrict, CompactDumpRoundTrips) {
    // The repeated key and the exponent form come back verbatim, so the dump writes stored number
    // text and member order with no added whitespace.
    const std::string text = "{\"a\":[1,-2.5e3,true,false,null],\"b\":{\"c\":\"d\\n\"},\"a\":{}}";
    auto r = json::parse(text);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(json::dump_compact(*r), text);
}

// Every value counts as a level, scalars included, so "1" needs a bound of 1 and a bound of 0
// refuses any document.
TEST(JsonStrict, DepthBoundCountsTheOutermostValue) {
    struct Case {
        std::string text;
        std::size_t max_depth;
        bool ok;
    };
    // Object, then array, then object: three levels.
    const std::string three = "{\"a\":[{}]}";
    const std::vector<Case> cases = {
        {three, 3, true},
        {three, 2, false},
        {"[1,[2],3]", 3, true},
        {"[1,[2],3]", 2, false},  // a number inside an array is a level of its own
        {"1", 1, true},
        {"1", 0, false},
        {std::string(512, '[') + std::string(512, ']'), 512, true},
        {std::string(513, '[') + std::string(513, ']'), 512, false},
    };
    for (const auto& c : cases) {
        auto r = json::parse(c.text, c.max_depth);
        EXPECT_EQ(r.ok(), c.ok) << c.text << " within " << c.max_depth;
        // The message is checked only for rows where the expected failure actually happened.
        if (!c.ok && !r.ok()) {
            EXPECT_EQ(r.error().message, "recursion limit exceeded") << c.text;
        }
    }
}

// read_record checks that the text is an object and passes each listed key's value to the callback
// with the key's index. It also enforces that every listed key appears once.
TEST(JsonStrict, RecordReadersSayWhatIsWrong) {
    struct Record {
        std::string s;
        std::uint32_t n = 0;
        std::int64_t i = 0;
    };
    constexpr std::array<std::string_view, 3> keys = {"s", "n", "i"};
    auto read = [&](std::string_view text, Record& rec) {
        return json::read_record(text, "a test record", keys,
                                 [&](std::size_t k, const json::Value& v) {
                                     if (k == 0) return json::read_field(v, rec.s);
                                     if (k == 1) return json::read_field(v, rec.n);
                                     return json::read_field(v, rec.i);
                                 });
    };
    Record rec;
    // Keys may come in any order and the unlisted key "x" is skipped; the u32 maximum and the i64
    // minimum both fit exactly.
    ASSERT_TRUE(read(R"({"i":-9223372036854775808,"x":[],"n":4294967295,"s":"t"})", rec).ok());
    EXPECT_EQ(rec.s, "t");
    EXPECT_EQ(rec.n, 4294967295u);
    EXPECT_EQ(rec.i, std::numeric_limits<std::int64_t>::min());

    struct Case {
        std::string text;
        std::string message;
    };
    // A non-object names its type and the record's description. A field of the wrong kind or out
    // of range names the found value and the expected type, and missing or repeated keys are
    // named.
    const std::vector<Case> cases = {
        {"[]", "invalid type: sequence, expected a test record"},
        {"\"s\"", "invalid type: string \"s\", expected a test record"},
        {"{", "EOF while parsing an object"},
        {R"({"s":5,"n":1,"i":1})", "invalid type: integer `5`, expected a string"},
        {R"({"s":"t","n":-1,"i":1})", "invalid value: integer `-1`, expected u32"},
        {R"({"s":"t","n":4294967296,"i":1})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"s":"t","n":1,"i":1.0})", "invalid value: floating point `1.0`, expected i64"},
        {R"({"s":"t","n":1,"i":"1"})", "invalid value: string \"1\", expected i64"},
        {R"({"s":"t","n":1})", "missing field `i`"},
        {R"({"s":"t","n":1,"i":1,"n":2})", "duplicate field `n`"},
    };
    for (const auto& c : cases) {
        Record r;
        auto s = read(c.text, r);
        ASSERT_FALSE(s.ok()) << c.text;
        EXPECT_EQ(s.error().message, c.message) << c.text;
        // Every record failure, from the parser or a field, is reported as corrupt data.
        EXPECT_EQ(s.error().kind, ErrorKind::Corrupt) << c.text;
    }
}

}  // namespace json_strict_test
}  // namespace zarn
