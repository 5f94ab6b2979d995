/*
 * Reads, sets and lists the process environment through the wide Windows calls, turning names into
 * UTF-16 and values back into UTF-8 through to_utf8_strict.
 */
#include "platform/env.h"

#include "platform/win32/wide.h"

namespace zarn::platform {

std::optional<std::string> env_get(const std::string& name) {
    const std::wstring wname = win::to_wide(name);
    SetLastError(0);
    // With no buffer the call returns the size needed, NUL included; 0 is either a missing or an
    // empty variable, told apart by the last error, cleared first so a stale code cannot pass for
    // "not found".
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();  // present and empty
    }
    std::wstring buf(n, L'\0');
    DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
    // The second call returns the length without the NUL, so this trims it: a value "ab" needs n =
    // 3 and gets 2.
    buf.resize(got);
    return win::to_utf8_strict(buf);
}

void env_set(const std::string& name, const std::string& value) {
    SetEnvironmentVariableW(win::to_wide(name).c_str(), win::to_wide(value).c_str());
}

void env_unset(const std::string& name) {
    SetEnvironmentVariableW(win::to_wide(name).c_str(), nullptr);
}

std::vector<std::pair<std::string, std::string>> env_all() {
    std::vector<std::pair<std::string, std::string>> out;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) return out;
    for (const wchar_t* p = block; *p != L'\0';) {
        std::wstring entry(p);
        p += entry.size() + 1;
        // Entries such as "=C:=C:\dir" start with '=': the name runs to the next '='.
        const auto eq = entry.find(L'=', 1);
        // An entry with no '=' after its first character is skipped.
        if (eq == std::wstring::npos) continue;
        auto name = win::to_utf8_strict(entry.substr(0, eq));
        auto value = win::to_utf8_strict(entry.substr(eq + 1));
        // A pair whose name or value fails the strict UTF-8 conversion is left out.
        if (name && value) out.emplace_back(std::move(*name), std::move(*value));
    }
    FreeEnvironmentStringsW(block);
    return out;
}

}  // namespace zarn::platform
