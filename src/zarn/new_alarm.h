#pragma once
// The pieces of `new-alarm`: when the alarm falls due, what it says, and a guard against a
// message that a Git-for-Windows shell rewrote into a Windows path before we saw it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace zarn {

// "+30m", "+2h", "+1h30m" (negative amounts allowed), an RFC 3339 time with offset, or a local
// "YYYY-MM-DDTHH:MM:SS" that occurs exactly once on the local clock. The error's message is the
// text shown to the user. `now` is the wall clock in Unix seconds.
Result<std::int64_t> parse_time_spec_at(const std::string& spec, std::int64_t now);
Result<std::int64_t> parse_time_spec(const std::string& spec);

using StdinReader = std::function<Result<std::string>()>;
// All of standard input; invalid UTF-8 is an error.
Result<std::string> read_all_stdin();

// The positional words joined by blanks when they hold anything but whitespace; else the message
// file; else standard input. Trailing CR/LF are cut from the last two; error messages begin
// with "NEW-ALARM-INVALID:".
Result<std::string> resolve_body(const std::vector<std::string>& positional,
                                 const std::optional<std::filesystem::path>& message_file,
                                 const StdinReader& read_stdin = read_all_stdin);

// True when the text looks like a word an MSYS shell turned from "/..." into a Windows path.
bool is_msys_mangled(const std::string& text);

struct NewAlarmRequest {
    std::string self_id;
    std::string time_spec;
    std::optional<std::filesystem::path> message_file;
    std::vector<std::string> message;
};

// The runner: adds the alarm to the agent's pulse file and prints one line; 0 on success, 1 with
// a "NEW-ALARM-INVALID:" line on standard error otherwise.
int new_alarm_main(const NewAlarmRequest& req, const StdinReader& read_stdin = read_all_stdin);

}  // namespace zarn
