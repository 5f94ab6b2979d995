#pragma once
// The send and reply commands, and how a command reads its message body.

#include <optional>
#include <string>

#include "common/messaging/deliver.h"
#include "common/messaging/message_input.h"
#include "util/result.h"

namespace zarn {

// The body: decoded as UTF-8 (invalid sequences replaced), one trailing line feed or CR LF
// removed. Refused when it came from a terminal or is empty.
Result<std::string> message_body(const MessageInput& input);

// The command runners with plain parameters; each returns the exit code.
int send_main(const std::string& target, const std::optional<std::string>& from,
              const std::optional<std::string>& reply_to, bool deferred, const MessageInput& input);
int reply_main(const std::string& sender, const std::optional<std::string>& my_id,
               const MessageInput& input);

}  // namespace zarn
