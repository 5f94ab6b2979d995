#include <gtest/gtest.h>

#include <string>

#include "common/messaging/frame.h"

namespace zarn {
namespace frame_test {

TEST(Frame, SplittingSenderAndBody) {
    struct Case {
        std::string text, from, body;
    };
    const Case cases[] = {
        {"__REPLY_TO__:alice\nhi", "alice", "hi"},
        {"__REPLY_TO__:alice\n", "alice", ""},
        {"__REPLY_TO__:alice\na\nb", "alice", "a\nb"},
        {"plain\n__REPLY_TO__:x", "", "plain\n__REPLY_TO__:x"},
        {"__REPLY_TO__:alice", "alice", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const FrameMessage m = split_message_text(c.text);
        EXPECT_EQ(m.from, c.from) << c.text;
        EXPECT_EQ(m.body, c.body) << c.text;
    }
}

// A frame's text and a spool row's text for the same message differ only by the frame's final
// line feed, and both split back into the sender and body they were made from.
TEST(Frame, FrameTextAndRowTextAgree) {
    struct Case {
        std::string from, body, frame;
    };
    const Case cases[] = {
        {"alice", "hi", "__REPLY_TO__:alice\nhi\n"},
        {"", "hi", "hi\n"},
        {"alice", "", "__REPLY_TO__:alice\n\n"},
        {"bob", "a\nb\n", "__REPLY_TO__:bob\na\nb\n\n"},
        {"", "", "\n"},
    };
    for (const auto& c : cases) {
        const std::string frame = compose_frame_text(c.from, c.body);
        EXPECT_EQ(frame, c.frame) << c.from << "/" << c.body;
        const std::string row = compose_row_text(c.from, c.body);
        EXPECT_EQ(strip_frame_newline(frame), row) << c.from << "/" << c.body;
        const FrameMessage m = split_message_text(row);
        EXPECT_EQ(m.from, c.from) << row;
        EXPECT_EQ(m.body, c.body) << row;
    }
}

// Only one final line feed goes: a body's own trailing line feed stays part of the body.
TEST(Frame, StripTakesOneLineFeedAtMost) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {{"a\n", "a"}, {"a\n\n", "a\n"}, {"a", "a"},
                          {"", ""},     {"\n", ""},       {"a\r\n", "a\r"}};
    for (const auto& c : cases) EXPECT_EQ(strip_frame_newline(c.in), c.out) << c.in;
}

}  // namespace frame_test
}  // namespace zarn
