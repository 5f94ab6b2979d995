#pragma once
// UTF-16 <-> UTF-8 for the Windows backend.

#include <windows.h>

#include <optional>
#include <string>

namespace zarn::platform::win {

// Strict: nullopt when the UTF-16 holds an unpaired surrogate.
std::optional<std::string> to_utf8_strict(const std::wstring& w);
// Lossy: unpaired surrogates become U+FFFD.
std::string to_utf8(const std::wstring& w);
// UTF-8 (decoded lossily) to UTF-16.
std::wstring to_wide(const std::string& s);

}  // namespace zarn::platform::win
