#include "common/messaging/message_input.h"

#include <cstdio>

#include "platform/terminal.h"

namespace zarn {

MessageInput read_message_input() {
    MessageInput input;
    // A person at a terminal would be left waiting for an end of input they never type.
    if (platform::stdin_is_terminal()) {
        input.from_terminal = true;
        return input;
    }
    char buf[65536];
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
        input.bytes.append(buf, n);
        if (n < sizeof buf) break;
    }
    return input;
}

}  // namespace zarn
