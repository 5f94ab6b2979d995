#pragma once
// Standard output as a listener uses it: one line at a time, each flushed at once, and a way to
// notice that whoever read it has gone before a message is claimed for it.

#include <string_view>

namespace zarn::platform {

// Writes `line` and a line feed to standard output and flushes; false when the write failed
// (closed, broken pipe, full disk). A failure sticks: later calls fail as well.
bool write_stdout_line(std::string_view line);

// True when standard output is known to lead nowhere: closed, or a pipe whose reading end was
// closed. Unknown counts as fine; the next write then tells.
bool stdout_reader_gone();

// True once a write through write_stdout_line has failed.
bool stdout_write_failed();

}  // namespace zarn::platform
