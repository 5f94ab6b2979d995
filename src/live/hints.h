#pragma once
// The command lines the live commands' own notes suggest to a session. Flags come first and
// "--" stands before the id, so an id that begins with '-' is read as the id, never as an option
// (`$LIVE revive --help` would show a help page instead of reviving the agent "--help").

#include <string>
#include <string_view>

namespace zarn {

// "$ZARN poll --live -- <id> listen": Self's listener.
std::string listener_command_hint(std::string_view id);
// "$LIVE revive -- <id>"
std::string revive_command_hint(std::string_view id);
// "$LIVE stop -- <id>"
std::string stop_command_hint(std::string_view id);

}  // namespace zarn
