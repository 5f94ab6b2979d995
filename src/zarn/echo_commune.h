#pragma once
// One echo commune: the conversational part of Self's transcript written since the commune
// cursor is excerpted to a file, a small `claude` job turns it into a brief, and the brief is
// delivered to Psyche (and to Self when asked) as an `echo_commune` EVENT envelope.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/live/claude_client.h"
#include "util/result.h"
#include "util/win_cmdline.h"

namespace zarn::echo_commune {

// ---- The excerpt -------------------------------------------------------------------------

// The excerpt never grows past this, so the brief's job reads a small file.
inline constexpr std::uint64_t EXCERPT_CAP_BYTES = 131072;

enum class ExcerptSource { Ok, Missing, IoErr };
std::string_view excerpt_source_name(ExcerptSource source);

// The excerpt file named by `epoch`, created empty and exclusively: when the name is taken (two
// runs in the same second), the next free epoch is used. Io when none can be made.
Result<std::filesystem::path> reserve_excerpt_file(std::int64_t epoch);

// ---- The brief job -----------------------------------------------------------------------

struct JobCommand {
    std::string program;  // looked up on PATH when started
    std::vector<std::string> args;
    std::filesystem::path cwd;
    EnvPairs env;  // the whole environment of the job
};

// The read-only tools the job may use. git log and git diff stay in their exact form: with
// any arguments allowed, `--output=<file>` would let a line planted in the transcript write
// over any file of the user's.
inline constexpr std::string_view ALLOWED_TOOLS =
    "Read Grep Glob Bash(git log) Bash(git diff) Bash(git status)";

// The job's command from `base_env` (normally the run's whole environment): without
// ZARN_SESSION_ID in any letter case and with ZARN_ECHO_COMMUNE=1, the recursion guard that keeps
// the job's own hooks quiet.
JobCommand build_echo_commune_command(const std::filesystem::path& psyche_dir,
                                      std::string_view add_dir_1, std::string_view add_dir_2,
                                      const EnvPairs& base_env);

// What the job is told on its standard input.
std::string job_prompt(const std::filesystem::path& excerpt_file);

// The brief texts of the job's answer: the response read_client_answer finds in it (the JSON
// `result` of a clean exit, read as every answer of the client is read), or none.
std::vector<std::string> briefs_from_answer(const ClientRun& ran);

// How long the job may run before it and everything it started are ended.
inline constexpr std::chrono::seconds JOB_TIME_LIMIT{300};
// End-to-end tests shorten the limit with this many milliseconds.
inline constexpr std::string_view JOB_LIMIT_TEST_ENV = "ZARN_TEST_ECHO_JOB_LIMIT_MS";
std::chrono::milliseconds job_time_limit();

// ---- Delivery ----------------------------------------------------------------------------

inline constexpr std::string_view ECHO_NOTE = "Echo commune brief \u2014 auto-fired";

// <EVENT type="echo_commune" from=".." timestamp=".." note="..">body</EVENT>
std::string compose_echo_commune_event(std::string_view from, std::string_view timestamp,
                                       std::string_view note, std::string_view body);

using PsycheSink = std::function<void(const std::string& target, const std::string& body)>;
using SelfSink = std::function<void(const std::string& target, const std::string& from,
                                    const std::string& body)>;

// Each non-empty brief goes to Psyche, then (when forwarding) the same envelope to Self.
void dispatch_commune_markers(const std::string& self_id, const std::string& psyche_id,
                              const std::vector<std::string>& contents,
                              const std::string& timestamp, bool forward_to_self,
                              const PsycheSink& deliver_to_psyche, const SelfSink& deliver_to_self);

// ---- The run -----------------------------------------------------------------------------

struct Args {
    bool force = false;
    bool forward_to_self = false;
    std::string session_uuid;
    std::string self_id;
    std::string psyche_id;
};

// Why the arguments cannot be used (each becomes a path part and a command-line argument), or
// nothing when they can.
std::optional<std::string> refuse_args(const Args& args);

// The whole run; the exit code (0 when the job answered or a gate skipped it, else 1).
int run(const Args& args);

}  // namespace zarn::echo_commune
