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

#include "util/result.h"
#include "util/win_cmdline.h"

namespace zarn::echo_commune {

// ---- The excerpt -------------------------------------------------------------------------

// The excerpt never grows past this, so the brief's job reads a small file.
inline constexpr std::uint64_t EXCERPT_CAP_BYTES = 131072;

struct ExcerptStats {
    std::uint64_t bytes = 0;    // written, each line's length plus one for its LF
    std::uint64_t lines = 0;    // written
    std::uint64_t skipped = 0;  // transcript lines that were not valid UTF-8
    bool operator==(const ExcerptStats&) const = default;
};

enum class ExcerptSource { Ok, Missing, IoErr };
std::string_view excerpt_source_name(ExcerptSource source);

// Whether one transcript line (without its line end) belongs in the excerpt: a JSON object
// stamped strictly after `last_epoch` that is Self's own prompt or an answer carrying text or
// thinking. Tool calls, tool results and system records never pass.
bool keep_line(std::string_view line, std::int64_t last_epoch);

// Streams `src_jsonl` and writes the accepted lines to `dst`, newest kept when they pass
// `cap_bytes` together. A missing transcript is NotFound and writes nothing.
Result<ExcerptStats> extract_excerpt(const std::filesystem::path& src_jsonl,
                                     const std::filesystem::path& dst, std::int64_t last_epoch,
                                     std::uint64_t cap_bytes);

// The excerpt file named by `epoch`, created empty and exclusively: when the name is taken (two
// runs in the same second), the next free epoch is used. Io when none can be made.
Result<std::filesystem::path> reserve_excerpt_file(std::int64_t epoch);

// The cursor in Self's perch; a missing or non-numeric cursor reads as 0.
std::int64_t read_commune_cursor(std::string_view self_id);

// Moves the cursor to `epoch` unless another commune has meanwhile moved it past that.
void advance_commune_cursor(std::string_view self_id, std::int64_t epoch);

// Where Self's transcript of `session_uuid` lies: under Claude's projects root, in the folder of
// Self's project (the `cwd` of Self's record, else the current folder), else in the folder of
// the nearest folder above it that holds it. When none does, the path in Self's own folder.
std::filesystem::path locate_transcript(std::string_view self_id, std::string_view session_uuid);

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

// The brief texts of the job's answer: its `result` when it exited 0 with one JSON object on
// standard output whose `is_error` is not true and whose `result` is a string; else none.
std::vector<std::string> briefs_from_answer(int exit_code, std::string_view out);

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
using SelfSink =
    std::function<void(const std::string& target, const std::string& from, const std::string& body)>;

// Each non-empty brief goes to Psyche, then (when forwarding) the same envelope to Self.
void dispatch_commune_markers(const std::string& self_id, const std::string& psyche_id,
                              const std::vector<std::string>& contents, const std::string& timestamp,
                              bool forward_to_self, const PsycheSink& deliver_to_psyche,
                              const SelfSink& deliver_to_self);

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
