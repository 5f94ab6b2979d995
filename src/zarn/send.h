#pragma once
// The send and reply commands, and how a command reads its message body.

#include <optional>
#include <string>

#include "common/messaging/deliver.h"
#include "platform/terminal.h"
#include "util/result.h"

namespace zarn {

// What a command read as its message body: all of standard input (a terminal is not read).
using MessageInput = platform::StdinRead;
// The body: decoded as UTF-8 (invalid sequences replaced), one trailing line feed or CR LF
// removed. Refused when it came from a terminal or nothing was piped, when it is empty once the
// line end is cut, or when it could not be read to its end (half a message is never sent).
Result<std::string> message_body(const MessageInput& input);

// The command runners with plain parameters; each returns the exit code.
int send_main(const std::string& target, const std::optional<std::string>& from,
              const std::optional<std::string>& reply_to, bool deferred, const MessageInput& input);
int reply_main(const std::string& sender, const std::optional<std::string>& my_id,
               const MessageInput& input);

}  // namespace zarn
