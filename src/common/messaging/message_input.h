#pragma once
// How a command reads a message body from standard input: every command that takes a body
// (send, reply, ring, live commune) reads it the same way.

#include <string>

namespace zarn {

// What a command read as its message body.
struct MessageInput {
    bool from_terminal = false;
    std::string bytes;
};

// Everything on standard input (nothing is read from a terminal).
MessageInput read_message_input();

}  // namespace zarn
