#pragma once
// What the POSIX process files share of their reading of /proc: the ending freezes a process
// and waits until its state letter says so.

#include <cstdint>
#include <optional>

namespace zarn::platform::procfs {

// State letter and parent id from /proc/<pid>/stat. The command name in parentheses may hold
// blanks and ')' itself, so fields are counted after the last ')'.
struct StatFields {
    char state = '?';
    std::uint32_t parent = 0;
    std::optional<std::uint64_t> start_ticks;  // field 22: clock ticks after boot
};

// nullopt when the process has gone or its status cannot be read.
std::optional<StatFields> read_stat(std::uint32_t pid);

}  // namespace zarn::platform::procfs
