#pragma once
// Keeps a test from leaving processes behind. It records every pid the test learns (spawn
// results, pid files, records), ends and reaps exactly those in tear-down, and on Linux then
// fails the test when a process whose environment names the test's home still runs. Processes
// are only ever ended by pid, never by name.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zarn::testing {

// The process and every descendant of it, from one snapshot of the process table.
std::set<std::uint32_t> process_tree(std::uint32_t root);

// Ends a process at once, as a crash or `kill -9` would: no clean-up of its own runs.
void kill_now(std::uint32_t pid);

#ifndef _WIN32
// Running processes (this one left out) whose environment sets MIVO_HOME to `home`, each with
// its command line split into its words.
std::map<std::uint32_t, std::vector<std::string>> processes_naming_home(
    const std::filesystem::path& home);
// The words joined by blanks, for a failure message.
std::string command_line_text(const std::vector<std::string>& words);
// What a file under /proc holds, or as much as could be read: empty once the process is gone.
std::string proc_file_text(const std::string& path);
// The words of a process's command line, as it stands now; none once the process is gone.
std::vector<std::string> proc_command_line(std::uint32_t pid);
#endif

class ProcessReaper {
  public:
    // `home`: the test's temporary home; a process whose MIVO_HOME is this folder belongs to the
    // test. On Linux the caller also becomes a child subreaper, so the test's detached
    // grandchildren are re-parented to it and can be reaped.
    explicit ProcessReaper(std::filesystem::path home);
    ~ProcessReaper();
    ProcessReaper(const ProcessReaper&) = delete;
    ProcessReaper& operator=(const ProcessReaper&) = delete;

    // On Windows the process's start time is noted with it: the end goes only to a process
    // that still has both, and a pid that already names a process older than this test's own
    // is not the test's (the pid was reused) and is let go.
    void track(std::uint32_t pid);
    // Ends and reaps every tracked pid that still runs; then the processes that still name the
    // home (Linux), which are returned as leaks after being ended too.
    // Each leak comes with its command line.
    std::vector<std::pair<std::uint32_t, std::string>> end_all();

  private:
    std::filesystem::path home_;
    std::set<std::uint32_t> pids_;
#ifdef _WIN32
    // Each tracked process: its pid and when it began.
    std::set<std::pair<std::uint32_t, std::uint64_t>> started_;
#endif
};

}  // namespace zarn::testing
