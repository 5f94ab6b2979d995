#pragma once
// Running the Claude Code client ("claude", or "lumo" once a wrapper has latched to it) in print
// mode: where the program is found, the environment it gets, the time limit on a call, and what
// its answer means. The psyche wrapper and the echo commune both call it through here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/process/spawn.h"  // cmd_safe_args
#include "util/win_cmdline.h"

namespace zarn {

// One call of the client: the program's name (looked up on PATH), its arguments, the text fed
// on standard input, the working folder and the whole environment.
struct ClientCall {
    std::string program;
    std::vector<std::string> args;
    std::string input;
    std::filesystem::path cwd;
    EnvPairs env;
};

// How a call ended. `started` false: the program was not found or could not be started
// (`failure` says why). `timed_out`: the limit passed and the client and all it started were
// ended; `exit_code` is then -1.
struct ClientRun {
    bool started = false;
    bool timed_out = false;
    int exit_code = -1;
    std::string out;
    std::string err;
    std::string failure;
    // Standard output passed CLIENT_ANSWER_LIMIT; `out` holds only its start.
    bool out_over_limit = false;
};

// What a call answered. `response` is absent when there was none: not started, timed out, a
// non-zero exit, an `is_error` answer or nothing printed at all. An empty `result` after a
// clean exit is an empty response, which is not the same as none.
struct ClientAnswer {
    std::optional<std::string> response;
    int exit_code = -1;
    bool is_error = false;
    bool timed_out = false;
    // The client said the session it was asked to resume does not exist.
    bool session_missing = false;
    // The answer passed the size or nesting bound and was not read: no response.
    bool over_limit = false;
};

// An answer larger or deeper than these is no answer: a runaway client must not take the
// caller's memory, and the JSON reader recurses per level.
inline constexpr std::size_t CLIENT_ANSWER_LIMIT = 16u << 20;
inline constexpr std::size_t CLIENT_ANSWER_DEPTH = 512;

inline constexpr std::chrono::seconds CLIENT_TIME_LIMIT{900};
// Milliseconds; tests shorten the limit with it so a hung client ends quickly.
inline constexpr const char* CLIENT_LIMIT_TEST_ENV = "ZARN_TEST_CLIENT_LIMIT_MS";

// 900 s, or the test variable's value when it holds a positive whole number of milliseconds.
std::chrono::milliseconds client_time_limit();

// The caller's environment less ZARN_SESSION_ID (the caller's own session: the client's hooks
// would take its perch for theirs), plus ZARN_SKIP_RESUME = "1" (no session picker).
EnvPairs client_env(const EnvPairs& caller);

// The arguments of a fresh session and of a resumed one.
std::vector<std::string> init_client_args(const std::string& session_uuid);
std::vector<std::string> resume_client_args(const std::string& session_uuid);

// A random version-4 UUID in lower case.
std::string new_uuid_v4();

// Runs the call under `limit`: the program found on PATH (on Windows, for "claude" and "lumo"
// only, a `.cmd` found after the .exe and .com endings runs through the system's cmd.exe when
// the arguments are cmd-safe), input fed while both outputs drain, each output kept up to
// CLIENT_ANSWER_LIMIT.
ClientRun run_client(const ClientCall& call, std::chrono::milliseconds limit);

// The answer of a finished call: the JSON `result` when the client printed its JSON answer,
// else the raw output of a clean exit. An answer past either bound gives no response.
ClientAnswer read_client_answer(const ClientRun& run);

namespace claude {

// `[TYPE]content[/TYPE]` markers in order: TYPE is an upper-case letter and up to 31 upper-case
// letters, digits or '_'; the content runs to the next closing tag of the same type and is
// trimmed of surrounding white space. An opening tag without its closing tag is no marker.
std::vector<std::pair<std::string, std::string>> parse_markers(std::string_view response);

}  // namespace claude

}  // namespace zarn
