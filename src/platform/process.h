#pragma once
// Child processes and questions about other processes. Four ways to start a child, each with
// one contract on both systems; arguments always go as a vector, never through a shell.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace zarn::platform {

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct SpawnSpec {
    std::filesystem::path exe;      // started by this path; made absolute before the start
    std::vector<std::string> args;  // the arguments after the program name
    // nullopt: the child inherits the caller's environment; otherwise its whole environment.
    std::optional<EnvList> env;
    // nullopt: the child starts in the caller's current directory.
    std::optional<std::filesystem::path> cwd;
    // The most bytes kept of each captured output. The rest is still read, so the child never
    // stalls on a full pipe, but dropped; ChildOutput says which output passed the limit.
    std::size_t output_limit = static_cast<std::size_t>(-1);
};

struct ChildOutput {
    int exit_code = -1;  // -1 when it cannot be read, or the child was ended by a signal
    std::string out;
    std::string err;
    bool out_over_limit = false;
    bool err_over_limit = false;
};

// Appends `data` to a captured output, keeping at most `limit` bytes in it; `over` is set once
// anything had to be dropped.
inline void append_limited(std::string& sink, const char* data, std::size_t n, std::size_t limit,
                           bool& over) {
    const std::size_t room = sink.size() < limit ? limit - sink.size() : 0;
    if (n > room) over = true;
    sink.append(data, n < room ? n : room);
}

// Runs a child to completion with both outputs captured: no console window, outside the
// caller's job (POSIX: a session of its own), no standard input, no inherited handle but its
// own two pipe ends. Both outputs are drained at once, so neither can fill up and stall.
Result<ChildOutput> run_captured_isolated(const SpawnSpec& spec);

// Starts a child that outlives the caller: no window, no inherited handles, null standard
// streams, a session of its own, never left as a zombie. Returns its process id at once.
Result<std::uint32_t> start_detached(const SpawnSpec& spec);

// Runs a child in the caller's session with both outputs captured. `input`, when given, is
// written to its standard input while both outputs drain (a large prompt cannot deadlock);
// otherwise its standard input is the null device. With a `time_limit`, the child and
// everything it started (POSIX: its own process group; Windows: a job) are ended when the limit
// passes before both outputs close, and the result is a Timeout error.
Result<ChildOutput> run_piped(const SpawnSpec& spec, const std::optional<std::string>& input,
                              std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// run_piped with `raw_args`, the text put after the quoted program name on the command line as
// it stands, in place of `spec.args` (for the system's command interpreter, which does its own
// parsing). Windows only: refused on POSIX, where a child gets an argument vector.
Result<ChildOutput> run_piped_raw(const SpawnSpec& spec, const std::string& raw_args,
                                  const std::optional<std::string>& input,
                                  std::optional<std::chrono::milliseconds> time_limit);

// Runs a child that shares the caller's session and three standard streams; returns its exit
// code (-1 when unreadable or ended by a signal).
Result<int> run_foreground(const SpawnSpec& spec);

// Finds a program on PATH: empty and relative entries are skipped, and on Windows the PATHEXT
// endings .exe and .com are tried. A name holding a separator is not looked up.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Windows: a batch script `<name>.cmd` on PATH, found as find_program finds programs; POSIX:
// none.
std::optional<std::filesystem::path> find_cmd_script(const std::string& name);

// Windows: cmd.exe in the system folder, never one found on PATH; POSIX: none.
std::optional<std::filesystem::path> system_cmd_exe();

// Whether a process id currently names a live process. One the caller may not inspect (another
// user's) counts as alive on both systems; pid 0 never does.
bool process_alive(std::uint32_t pid);

// When a process started, in the system's own units (clock ticks since boot on Linux, 100 ns
// steps on Windows): only good for comparing with another reading of the same pid. A pid that
// was reused by a later process reads differently. nullopt when the process is gone or cannot
// be asked.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// process_start_time of a process that is alive (on Linux one read of its status, a zombie
// counting as ended); nullopt when it is gone or cannot be asked. For a caller that would
// otherwise ask process_alive and process_start_time one after the other.
std::optional<std::uint64_t> live_process_start_time(std::uint32_t pid);

// When a process started on the wall clock, in Unix seconds (rounded down), to compare with a
// time a record wrote down. Coarser than process_start_time: on Linux it is derived from the boot
// time, which the system gives in whole seconds. nullopt when the process is gone or cannot be
// asked.
std::optional<std::int64_t> process_started_unix(std::uint32_t pid);

struct ProcessInfo {
    std::uint32_t parent = 0;
    std::vector<std::string> names;  // the names it is known by (UTF-8)
};

// Every process the caller can see: id -> parent id and names. nullopt when no snapshot can be
// taken. On Linux the names are the base name of argv[0], comm and the base name of the exe link.
std::optional<std::map<std::uint32_t, ProcessInfo>> process_snapshot();

// The same entries for `pid` and its ancestors only, up to `depth` of them, for callers that
// walk the parent chain: on Linux a whole snapshot opens four files for every process on the
// machine, which a hook run before each tool use cannot afford. A chain that ends early (the
// next parent gone, or 0) just stops there. May hold more processes than asked for.
std::optional<std::map<std::uint32_t, ProcessInfo>> ancestry_snapshot(std::uint32_t pid, int depth);

// The calling process's parent, or 0 when it cannot be found.
std::uint32_t own_parent_pid();

// The file name (no folder) of a process's executable, or nullopt when it cannot be read.
std::optional<std::string> process_exe_name(std::uint32_t pid);

// Whether `pid` runs this tool's own executable (`zarn`, `zarn.exe`, by its file name). Recorded
// pids get reused, so a pid taken from a record is trusted to be ours only when this holds.
bool runs_this_tool(std::uint32_t pid);

// Whether the live process `pid` is still the one this tool launched with `leading_args` and
// then recorded in the file `record`. Recorded pids get reused, even by another copy of this
// tool, so the executable's name alone says too little. On Linux the process's own argument list
// must begin with `leading_args`; Windows does not hand out another process's command line, so
// there the process must have been created before `record` was last written, which a process
// that took over a dead one's pid never was. False when the process is gone or cannot be asked.
bool process_launched_as(std::uint32_t pid, const std::vector<std::string>& leading_args,
                         const std::filesystem::path& record);

enum class EndScope { Process, Tree };

// Ends a process, or the process and every descendant found in one snapshot. Recorded pids get
// reused, so the root must be this tool's own executable and must not be pid 0, the caller or
// its parent; anything else is refused silently (a MIVO_TRACE line). True when the root was
// signalled.
bool end_process_guarded(std::uint32_t pid, EndScope scope);

// How an ordered end went.
enum class EndOutcome {
    Refused,  // the guard said no (or the process could not be signalled)
    Exited,   // it ended on its own after the polite request
    Killed,   // it was still running after the grace period and was ended by force
};

// Ends one process in order, under the same guard as end_process_guarded: on POSIX a SIGTERM,
// up to `grace` for it to exit, then SIGKILL. A listener ended this way runs its own clean-up
// (unregisters, keeps what is queued, marks its record). Windows has no polite request a
// console-less process receives, so there it is the guarded end at once.
// With `started` (a process_start_time reading of the process the caller means), the process is
// signalled only while its start time still reads so: checked before the polite request (a
// mismatch is Refused) and again right before the forced end (a mismatch means the process
// ended and its pid went to another, so Exited).
EndOutcome end_process_ordered(std::uint32_t pid, std::chrono::milliseconds grace,
                               std::optional<std::uint64_t> started = std::nullopt);

// Ends a process and its descendants in order, under the same guard: on POSIX a SIGTERM to the
// root and to every descendant found in one snapshot (taken while the root is held still, so it
// cannot start a child the snapshot misses), up to `grace` for all of them to exit,
// then SIGKILL to whatever of that tree still runs (and to what the root started meanwhile). A
// wrapper's inner listener ended this way unregisters itself. Windows: the guarded tree end at
// once, as with end_process_ordered.
// With `started`, the root is ended only while its start time still reads so: checked before
// the polite request (a mismatch is Refused) and again right before the forced end.
EndOutcome end_tree_ordered(std::uint32_t pid, std::chrono::milliseconds grace,
                            std::optional<std::uint64_t> started = std::nullopt);

// The caller's open file descriptors (POSIX) or file-like handles (Windows), each as
// "<number> <what it refers to>". A diagnostic: the test child reports it to show that nothing
// leaks into a child.
std::vector<std::string> describe_open_handles();

}  // namespace zarn::platform
