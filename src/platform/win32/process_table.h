#pragma once
// What the Windows process files share: when a process was created, and names compared as
// Windows compares them.

#include <windows.h>

#include <optional>
#include <string>

namespace zarn::platform::win {

// A process's creation time in 100 ns steps, or nullopt when it is gone or cannot be asked.
std::optional<ULONGLONG> creation_time(DWORD pid);
// The same through a handle held with query rights: the process compared is the one held.
std::optional<ULONGLONG> creation_time(HANDLE process);

// Whether two names are equal but for ASCII case, as Windows compares file names and endings.
bool iequals_ascii(const std::string& a, const std::string& b);

}  // namespace zarn::platform::win
