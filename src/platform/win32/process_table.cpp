// Reading the process table: whether a process lives, when it started, its parent and names.
#include "platform/process.h"

#include <windows.h>

#include <tlhelp32.h>

#include <cctype>

#include "platform/win32/process_table.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"

namespace zarn::platform {

using win::creation_time;
using win::iequals_ascii;
using win::OwnedHandle;

namespace {

// Keeps what follows the last backslash or forward slash, so C:\bin\tool.exe gives "tool.exe"; a
// path with neither is kept whole, as UTF-8.
std::string file_name_of(const std::wstring& path) {
    const auto slash = path.find_last_of(L"\\/");
    return win::to_utf8(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

}  // namespace

namespace win {

// Unequal lengths fail at once; each byte goes through unsigned char so a byte above 127 is a
// valid argument to tolower, not a negative int.
bool iequals_ascii(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::optional<ULONGLONG> creation_time(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
    // Joins the creation FILETIME's two 32-bit halves; the exit, kernel and user times are fetched
    // only because the call fills them all.
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::optional<ULONGLONG> creation_time(DWORD pid) {
    // Limited query rights suffice for GetProcessTimes; the handle closes when h leaves scope.
    OwnedHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h.valid()) return std::nullopt;
    return creation_time(h.get());
}

}  // namespace win

bool process_alive(std::uint32_t pid) {
    // Pid 0 is answered false without asking the system.
    if (pid == 0) return false;
    OwnedHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    // A process we may not look at (another user's, a protected one) exists all the same, as
    // on POSIX where kill() refusing with EPERM means alive.
    return h.valid() || GetLastError() == ERROR_ACCESS_DENIED;
}

std::optional<std::uint64_t> live_process_start_time(std::uint32_t pid) {
    // A process that exists but refuses query access passes this check, then still yields nullopt
    // from process_start_time.
    if (!process_alive(pid)) return std::nullopt;
    return process_start_time(pid);
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    auto t = creation_time(static_cast<DWORD>(pid));
    if (!t) return std::nullopt;
    return static_cast<std::uint64_t>(*t);
}

std::optional<std::int64_t> process_started_unix(std::uint32_t pid) {
    // FILETIME counts 100 ns steps since 1601-01-01.
    constexpr ULONGLONG UNIX_EPOCH_AS_FILETIME = 116444736000000000ULL;
    auto t = creation_time(static_cast<DWORD>(pid));
    // Creation times before 1970 give nullopt instead of a negative count. Example: the epoch
    // constant plus 25,000,000 ticks is 2.5 s, truncated by the division to 2.
    if (!t || *t < UNIX_EPOCH_AS_FILETIME) return std::nullopt;
    return static_cast<std::int64_t>((*t - UNIX_EPOCH_AS_FILETIME) / 10000000ULL);
}

std::optional<std::map<std::uint32_t, ProcessInfo>> process_snapshot() {
    OwnedHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap.valid()) return std::nullopt;
    std::map<std::uint32_t, ProcessInfo> table;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL ok = Process32FirstW(snap.get(), &entry); ok;
         ok = Process32NextW(snap.get(), &entry)) {
        // wcsnlen caps the name at MAX_PATH characters so an unterminated szExeFile cannot run
        // past the array; a pid seen twice keeps its later entry.
        const std::wstring name(entry.szExeFile, wcsnlen(entry.szExeFile, MAX_PATH));
        table[entry.th32ProcessID] = ProcessInfo{entry.th32ParentProcessID, {win::to_utf8(name)}};
        // dwSize is set again before each Process32NextW call, which reads it to know the
        // structure's size.
        entry.dwSize = sizeof(entry);
    }
    return table;
}

// One toolhelp snapshot lists every process at once, and costs no more than the chain would.
std::optional<std::map<std::uint32_t, ProcessInfo>> ancestry_snapshot(std::uint32_t, int) {
    return process_snapshot();
}

std::uint32_t own_parent_pid() {
    auto table = process_snapshot();
    // 0 means unknown: the snapshot failed or this process was not in it.
    if (!table) return 0;
    const auto it = table->find(GetCurrentProcessId());
    return it == table->end() ? 0 : it->second.parent;
}

std::optional<std::string> process_exe_name(std::uint32_t pid) {
    OwnedHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h.valid()) return std::nullopt;
    // 32768 wide characters covers the longest extended-length path; on success size holds the
    // length written without the terminator, so resize trims to the path.
    std::wstring buf(32768, L'\0');
    DWORD size = static_cast<DWORD>(buf.size());
    if (!QueryFullProcessImageNameW(h.get(), 0, buf.data(), &size)) return std::nullopt;
    buf.resize(size);
    return file_name_of(buf);
}

bool runs_this_tool(std::uint32_t pid) {
    const auto name = process_exe_name(pid);
    // A process that is gone or cannot be queried gives false; the match ignores the folder and
    // ASCII case.
    return name && iequals_ascii(*name, "zarn.exe");
}

// The argument list is ignored. The process counts as launched when it was created no later than
// the record file's last write, both in FILETIME ticks; any failed lookup gives false.
bool process_launched_as(std::uint32_t pid, const std::vector<std::string>&,
                         const std::filesystem::path& record) {
    const auto created = creation_time(static_cast<DWORD>(pid));
    if (!created) return false;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(record.c_str(), GetFileExInfoStandard, &data)) return false;
    const ULONGLONG written = (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                              data.ftLastWriteTime.dwLowDateTime;
    return *created <= written;
}

}  // namespace zarn::platform
