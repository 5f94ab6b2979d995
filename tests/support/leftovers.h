#pragma once
// Finds the processes a test left behind: every running process (this one aside) whose command
// line, environment or working folder names the test's temporary folder, which holds its home,
// its project and its stand-in client. Children inherit the test's environment, whose home points
// there, so even a detached grandchild is found. Processes are ended by pid only while the pid
// still names the process that was found (same start time), never by name.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zarn::testing {

struct FoundProcess {
    std::uint32_t pid = 0;
    std::uint64_t started = 0;  // the system's start-time reading, to tell a reused pid
    std::string command_line;
};

// Running processes but the caller whose command line, environment or working folder names
// `folder` or a path inside it.
std::vector<FoundProcess> processes_naming(const std::filesystem::path& folder);

// Whether the process that was found still runs (a pid reused since is not it).
bool still_runs(const FoundProcess& p);

// Ends the process that was found (not a later one given its pid) and waits a bounded time for it
// to be gone.
void end_found(const FoundProcess& p);

// Whether the process is one of wine's console hosts (`conhost.exe`), which wine starts by
// itself for a console program and which can outlive, alone, every program it served. The tool
// starts none, so such a host is ended but not held against the test.
bool is_console_host(const FoundProcess& p);

// Starts `exe` as the test child's "sleep 60000" and returns it with its start read, for the
// test to end with end_found; nothing (and a test failure) when it did not start.
std::optional<FoundProcess> start_sleeping_child(const std::filesystem::path& exe);

// What the test fixture does at the end of every test: the processes naming `folder` get `grace`
// to end by themselves (one the test asked to stop may still be on its way out; polled, so a
// clean test pays nothing); those still running are ended and returned, each with its command
// line. Looks again after ending them, so a child one of them started meanwhile is ended too.
std::vector<FoundProcess> end_leftovers(const std::filesystem::path& folder,
                                        std::chrono::milliseconds grace);

}  // namespace zarn::testing
