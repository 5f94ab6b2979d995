/*
 * Checks how hook input is read and how hook output is written. parse_session_input and
 * read_hook_fields accept exactly one JSON object and validate the whole text, keys they do not
 * return included. Deep nesting and very large values in unread keys must still pass.
 * input_session_id keeps only a non-empty id, and executable_path_text and
 * hook_specific_output_line are compared byte for byte.
 */
#include "common/host/hook_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.h"

namespace zarn {
namespace hook_input_test {

constexpr const char* UUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// nested(3, "x") gives "[[[x]]]"; with .substr(1), as the unbalanced case uses it, one '[' is
// dropped, leaving one ']' too many.
std::string nested(int depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

struct FieldCase {
    const char* name;
    std::string text;
    bool usable;
    std::optional<std::string> session_id;
};

TEST(HookInput, SessionRecordReadsOnlyItsKeyAndRefusesWhatIsNotOneObject) {
    const std::string uuid = UUID;
    // A read key that is null or absent gives a usable record with no id. Repeating the read key
    // refuses the record, even when both values are null, while a repeated unread key does not.
    // Bad syntax, a bad number, a raw control byte or invalid UTF-8 anywhere refuses it.
    const std::vector<FieldCase> cases = {
        {"uuid beside a numeric agent_type", "{\"session_id\":\"" + uuid + "\",\"agent_type\":5}",
         true, uuid},
        {"null is absent", "{\"session_id\":null}", true, std::nullopt},
        {"missing is absent", "{\"source\":\"clear\"}", true, std::nullopt},
        {"empty object", " {} \n", true, std::nullopt},
        {"escaped key", "{\"session\\u005fid\":\"a\\\"b\"}", true, "a\"b"},
        {"repeated read key", "{\"session_id\":\"a\",\"session_id\":\"b\"}", false, std::nullopt},
        {"repeated null read key", "{\"session_id\":null,\"session_id\":null}", false,
         std::nullopt},
        {"repeated unread key", "{\"x\":1,\"x\":{},\"session_id\":\"a\"}", true, "a"},
        {"trailing text", "{\"session_id\":\"a\"} x", false, std::nullopt},
        {"two objects", "{\"session_id\":\"a\"}{}", false, std::nullopt},
        {"top-level null", "null", false, std::nullopt},
        {"top-level string", "\"a\"", false, std::nullopt},
        {"top-level array", "[{\"session_id\":\"a\"}]", false, std::nullopt},
        {"number in read key", "{\"session_id\":5}", false, std::nullopt},
        {"object in read key", "{\"session_id\":{}}", false, std::nullopt},
        {"empty text", "", false, std::nullopt},
        {"not json", "not json", false, std::nullopt},
        {"bad syntax in an unread key", "{\"tool_input\":[1,],\"session_id\":\"a\"}", false,
         std::nullopt},
        {"bad number in an unread key", "{\"n\":01,\"session_id\":\"a\"}", false, std::nullopt},
        {"control byte in an unread string", "{\"n\":\"a\tb\",\"session_id\":\"a\"}", false,
         std::nullopt},
        {"invalid utf-8 in an unread string", "{\"n\":\"\xff\",\"session_id\":\"a\"}", false,
         std::nullopt},
        {"unclosed object", "{\"session_id\":\"a\"", false, std::nullopt},
        {"tool_input 1,000 deep",
         "{\"tool_input\":" + nested(1000, "{\"a\":[1,2.5e3,true,null,\"s\"]}") +
             ",\"session_id\":\"a\"}",
         true, "a"},
        {"tool_input 200,000 deep",
         "{\"tool_input\":" + nested(200000, "") + ",\"session_id\":\"a\"}", true, "a"},
        {"tool_input deep and unbalanced",
         "{\"tool_input\":" + nested(5000, "").substr(1) + ",\"session_id\":\"a\"}", false,
         std::nullopt},
        {"tool_input of 8 MiB",
         "{\"tool_input\":{\"content\":\"" + std::string(8 << 20, 'x') +
             "\"},\"session_id\":\"a\"}",
         true, "a"},
    };
    for (const auto& c : cases) {
        auto got = parse_session_input(c.text);
        // ASSERT ends the test at the first wrong verdict, since the id of a wrongly accepted or
        // refused record would tell nothing.
        ASSERT_EQ(got.has_value(), c.usable) << c.name;
        if (got) {
            EXPECT_EQ(got->session_id, c.session_id) << c.name;
        }
    }
}

TEST(HookInput, AKeyOneRecordIgnoresSpoilsAnotherRecordThatReadsIt) {
    const std::string text =
        std::string("{\"session_id\":\"") + UUID + "\",\"agent_type\":5,\"source\":\"clear\"}";
    // The text passes while only session_id is asked for. Once agent_type is asked for, its
    // numeric value refuses the whole record, so a field's type is checked only when that field is
    // requested.
    EXPECT_TRUE(read_hook_fields(text, {"session_id"}).has_value());
    EXPECT_FALSE(read_hook_fields(text, {"source", "agent_type"}).has_value());

    // With string values, both requested fields come back in a map keyed by name.
    auto fields =
        read_hook_fields("{\"source\":\"clear\",\"agent_type\":\"x\"}", {"source", "agent_type"});
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->at("source"), "clear");
    EXPECT_EQ(fields->at("agent_type"), "x");
}

TEST(HookInput, OnlyANonEmptySessionIdCounts) {
    // An empty string is treated the same as no session id.
    EXPECT_EQ(input_session_id("{\"session_id\":\"\"}"), std::nullopt);
    EXPECT_EQ(input_session_id("{\"session_id\":\"x\"}"), "x");
    EXPECT_EQ(input_session_id("not json"), std::nullopt);
}

// Only Windows paths have their backslashes turned; on POSIX a backslash is part of a name.
TEST(HookInput, ExecutablePathTurnsBackslashesOnWindowsOnlyAndKeepsALongPathPrefix) {
    struct Case {
        std::string exe, windows, posix;
    };
    const std::vector<Case> cases = {
        {"C:\\x\\mivo\\1.2.3\\zarn.exe", "C:/x/mivo/1.2.3/zarn.exe",
         "C:\\x\\mivo\\1.2.3\\zarn.exe"},
        {"\\\\?\\C:\\x\\zarn.exe", "//?/C:/x/zarn.exe", "\\\\?\\C:\\x\\zarn.exe"},
        {"/opt/a b/zarn", "/opt/a b/zarn", "/opt/a b/zarn"},
        {"/opt/a\\b/1.2.3/zarn", "/opt/a/b/1.2.3/zarn", "/opt/a\\b/1.2.3/zarn"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(executable_path_text(platform::u8path(c.exe)),
                  platform::is_windows() ? c.windows : c.posix)
            << c.exe;
    }
}

TEST(HookInput, HookOutputIsOneCompactLineWithTheKeysInOrder) {
    // The expected line escapes quotes and the line feed, leaves '/' and valid multibyte UTF-8 as
    // they are, puts hookEventName before additionalContext, and ends with one newline.
    EXPECT_EQ(hook_specific_output_line("SessionStart", "see a/b \"q\"\nn\xc3\xa9"),
              "{\"hookSpecificOutput\":{\"hookEventName\":\"SessionStart\",\"additionalContext\":"
              "\"see a/b \\\"q\\\"\\nn\xc3\xa9\"}}\n");
    // A broken byte in the context is replaced rather than passed on or thrown over.
    EXPECT_EQ(hook_specific_output_line("E", "a\xff"),
              "{\"hookSpecificOutput\":{\"hookEventName\":\"E\",\"additionalContext\":"
              "\"a\xef\xbf\xbd\"}}\n");
}

}  // namespace hook_input_test
}  // namespace zarn
