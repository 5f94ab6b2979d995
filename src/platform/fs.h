#pragma once
// File-system operations whose Windows and POSIX forms differ.

#include <filesystem>
#include <string>

#include "util/result.h"

namespace zarn::platform {

// A path from UTF-8 text, and back. Never build a path from a narrow string elsewhere: mingw
// reads narrow strings in the ANSI code page.
std::filesystem::path u8path(const std::string& utf8);
// Invalid sequences (an unpaired surrogate, bytes that are not UTF-8) become U+FFFD.
std::string path_to_utf8(const std::filesystem::path& p);

// Moves `from` over `to`, replacing it. On Windows a reader holding the target open can make
// the replace fail for a moment, so it is retried briefly.
Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` over `to` where `to` may be a running program. POSIX replaces the name and the
// running image lives on. Windows refuses to overwrite a running image but lets it be renamed,
// so the old file is first moved aside under `aside` (a unique name the caller picks), then the
// new one moved in; when that fails the old file is moved back. The aside file stays behind
// until nothing runs from it.
Status replace_running_file(const std::filesystem::path& from, const std::filesystem::path& to,
                            const std::filesystem::path& aside);

// Reads a whole file. On Windows it is opened with every sharing right, so a writer that
// replaces it by a rename at the same moment is never blocked by this reader. Use it for every
// file another process may replace. NotFound when it does not exist, Io for other failures.
Result<std::string> read_file(const std::filesystem::path& p);

// The running executable's own path (on Linux without the " (deleted)" mark that appears once
// the running file was replaced).
std::filesystem::path current_exe();

// True in the Windows build.
bool is_windows();

// The current process id.
unsigned long current_pid();

}  // namespace zarn::platform
