// Measuring JSON nesting without parsing: brackets inside strings never count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json_depth.h"

namespace zarn::json {
namespace json_depth_test {

std::string nested(std::size_t depth) {
    std::string s(depth, '[');
    s.append(depth, ']');
    return s;
}

TEST(JsonDepth, Table) {
    struct Case {
        std::string text;
        std::size_t max;
        bool within;
    };
    const std::vector<Case> cases = {
        {"", 0, true},
        {"17", 0, true},
        {"[]", 0, false},
        {"[]", 1, true},
        {nested(512), 512, true},
        {nested(513), 512, false},
        {"[[],[],{}]", 2, true},
        {R"({"a":{"b":[1]}})", 2, false},
        {R"({"a":{"b":[1]}})", 3, true},
        {R"(["[[[[", "{{{{"])", 1, true},
        {R"(["a\"[[[["])", 1, true},
        {R"(["a\\",[[]]])", 2, false},
        // Closers that open nothing never make room for more levels.
        {"]]]][[", 2, true},
        {"]]]][[[", 2, false},
        {nested(100000), 512, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nesting_within(c.text, c.max), c.within)
            << c.text.substr(0, 40) << " max " << c.max;
    }
}

}  // namespace json_depth_test
}  // namespace zarn::json
