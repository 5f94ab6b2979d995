#include "support/leftovers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
#include "support/wine_start.h"

#ifdef _WIN32
#include <windows.h>
#include <winternl.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/posix/process_table.h"
#endif

namespace zarn::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Whether `text` names `folder` or a path inside it: the folder's text followed by a separator,
// a quote, a list separator or the end. The temporary folders differ only in a trailing number
// ("...-1" and "...-12"), so a bare prefix is not enough.
bool names_folder(const std::string& text, const std::string& folder) {
    if (folder.empty()) return false;
    for (std::size_t at = text.find(folder); at != std::string::npos;
         at = text.find(folder, at + 1)) {
        const std::size_t after = at + folder.size();
        if (after == text.size()) return true;
        const unsigned char c = static_cast<unsigned char>(text[after]);
        if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return true;
    }
    return false;
}

#ifdef _WIN32
// Windows paths are compared as the system does: without regard to case or to which slash.
std::string folded(std::string s) {
    for (char& c : s) {
        if (c == '/') c = '\\';
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

std::string utf8_of(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n,
                            nullptr, nullptr);
    return out;
}

class OpenProcessHandle {
  public:
    explicit OpenProcessHandle(HANDLE h) : h_(h) {}
    ~OpenProcessHandle() {
        if (h_ != nullptr) CloseHandle(h_);
    }
    OpenProcessHandle(const OpenProcessHandle&) = delete;
    OpenProcessHandle& operator=(const OpenProcessHandle&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr; }

  private:
    HANDLE h_;
};

std::uint64_t created_at(HANDLE h) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(h, &created, &exited, &kernel, &user)) return 0;
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

bool read_exactly(HANDLE h, const void* at, void* into, std::size_t size) {
    SIZE_T got = 0;
    return ReadProcessMemory(h, at, into, size, &got) && got == size;
}

std::wstring read_unicode_string(HANDLE h, const UNICODE_STRING& s) {
    std::wstring text(s.Length / sizeof(wchar_t), L'\0');
    if (text.empty() || !read_exactly(h, s.Buffer, text.data(), s.Length)) return {};
    return text;
}

// What another process was started with, read from its process parameters: the system hands out
// no other process's command line, environment or working folder through a call of its own on
// every version (wine included), but the parameters block sits at a fixed place in its memory.
struct Parameters {
    std::wstring command_line, environment, working_folder;
};

using QueryInformationProcess = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

std::optional<Parameters> read_parameters(HANDLE h) {
    static const auto query = reinterpret_cast<QueryInformationProcess>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    if (query == nullptr) return std::nullopt;
    PROCESS_BASIC_INFORMATION basic{};
    ULONG len = 0;
    if (query(h, ProcessBasicInformation, &basic, sizeof basic, &len) != 0 ||
        basic.PebBaseAddress == nullptr)
        return std::nullopt;
    PEB peb{};
    if (!read_exactly(h, basic.PebBaseAddress, &peb, sizeof peb)) return std::nullopt;
    // The parameters block of a program of our own width; the fields past the command line are
    // not in the toolchain's declaration, so they are read at their documented offsets.
    constexpr bool wide = sizeof(void*) == 8;
    constexpr std::size_t DIR_AT = wide ? 0x38 : 0x24;  // CurrentDirectory.DosPath
    constexpr std::size_t CMD_AT = wide ? 0x70 : 0x40;  // CommandLine
    constexpr std::size_t ENV_AT = wide ? 0x80 : 0x48;  // Environment
    constexpr std::size_t ENV_SIZE_AT = wide ? 0x3f0 : 0x290;
    unsigned char block[ENV_SIZE_AT + sizeof(SIZE_T)]{};
    if (!read_exactly(h, peb.ProcessParameters, block, sizeof block)) return std::nullopt;
    UNICODE_STRING cmd, dir;
    void* env = nullptr;
    SIZE_T env_size = 0;
    std::memcpy(&cmd, block + CMD_AT, sizeof cmd);
    std::memcpy(&dir, block + DIR_AT, sizeof dir);
    std::memcpy(&env, block + ENV_AT, sizeof env);
    std::memcpy(&env_size, block + ENV_SIZE_AT, sizeof env_size);
    Parameters p;
    p.command_line = read_unicode_string(h, cmd);
    p.working_folder = read_unicode_string(h, dir);
    if (env != nullptr && env_size > 0 && env_size < (16u << 20)) {
        p.environment.assign(env_size / sizeof(wchar_t), L'\0');
        if (!read_exactly(h, env, p.environment.data(), env_size)) p.environment.clear();
    }
    if (env != nullptr && p.environment.empty()) {
        // A system that keeps no size: read page by page up to the block's closing empty entry.
        const auto* at = static_cast<const unsigned char*>(env);
        for (std::size_t page = 0; page < 256; ++page) {
            std::wstring chunk(2048, L'\0');
            SIZE_T got = 0;
            ReadProcessMemory(h, at + page * 4096, chunk.data(), 4096, &got);
            chunk.resize(got / sizeof(wchar_t));
            p.environment += chunk;
            if (got < 4096 || p.environment.find(std::wstring(2, L'\0')) != std::wstring::npos)
                break;
        }
    }
    return p;
}
#else
// Read with the system's calls: a stream reading a file of a process that ends meanwhile throws.
std::string file_text(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// A process shows no command line while it is a zombie, while it is a kernel thread, and for a
// moment in the middle of its exec: its starter may already have gone on, so one that a test
// started just before it returned would pass unseen. That moment is waited out.
std::string command_line_of(std::uint32_t pid, const std::string& base) {
    std::string cmd = file_text(base + "/cmdline");
    const auto give_up = Clock::now() + 2s;
    while (cmd.empty() && Clock::now() < give_up) {
        const auto stat = platform::procfs::read_stat(pid);
        if (!stat || stat->state == 'Z' || stat->parent == 2 || pid == 2) break;
        std::this_thread::sleep_for(1ms);
        cmd = file_text(base + "/cmdline");
    }
    return cmd;
}

std::string link_text(const std::string& path) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}
#endif

}  // namespace

std::vector<FoundProcess> processes_naming(const std::filesystem::path& folder) {
    std::vector<FoundProcess> found;
    const std::uint32_t self = platform::current_pid();
#ifdef _WIN32
    const std::string wanted = folded(platform::path_to_utf8(folder));
    const auto table = platform::process_snapshot();
    if (!table) return found;
    for (const auto& entry : *table) {
        const std::uint32_t pid = entry.first;
        if (pid == 0 || pid == self) continue;
        OpenProcessHandle h(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
        if (!h.valid()) continue;
        const auto p = read_parameters(h.get());
        if (!p) continue;
        const std::string cmd = utf8_of(p->command_line);
        if (names_folder(folded(cmd), wanted) ||
            names_folder(folded(utf8_of(p->environment)), wanted) ||
            names_folder(folded(utf8_of(p->working_folder)), wanted))
            found.push_back({pid, created_at(h.get()), cmd});
    }
#else
    const std::string wanted = folder.string();
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return found;
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const unsigned long id = std::strtoul(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || id == 0 || id > INT_MAX) continue;
        const auto pid = static_cast<std::uint32_t>(id);
        if (pid == self) continue;
        const std::string base = std::string("/proc/") + e->d_name;
        std::string cmd = command_line_of(pid, base);
        // A zombie shows no command line: it has ended, only its status is left to collect.
        if (cmd.empty()) continue;
        if (!names_folder(cmd, wanted) && !names_folder(file_text(base + "/environ"), wanted) &&
            !names_folder(link_text(base + "/cwd"), wanted))
            continue;
        if (cmd.back() == '\0') cmd.pop_back();
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        const auto started = platform::process_start_time(pid);
        if (started) found.push_back({pid, *started, cmd});
    }
    ::closedir(dir);
#endif
    return found;
}

bool still_runs(const FoundProcess& p) {
#ifdef _WIN32
    OpenProcessHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, p.pid));
    if (!h.valid()) return false;
    return created_at(h.get()) == p.started && WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
#else
    // A zombie has ended (process_alive says so); the start time tells a reused pid.
    return platform::process_alive(p.pid) && platform::process_start_time(p.pid) == p.started;
#endif
}

void end_found(const FoundProcess& p) {
#ifdef _WIN32
    OpenProcessHandle h(OpenProcess(
        PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, p.pid));
    if (!h.valid() || created_at(h.get()) != p.started) return;
    TerminateProcess(h.get(), 1);
    WaitForSingleObject(h.get(), 10000);
#else
    if (!still_runs(p)) return;
    ::kill(static_cast<pid_t>(p.pid), SIGKILL);
    const auto end = Clock::now() + 10s;
    while (still_runs(p) && Clock::now() < end) std::this_thread::sleep_for(5ms);
#endif
}

bool is_console_host(const FoundProcess& p) {
    // The program is the command line's first word, quoted or not, named by its last component.
    std::string_view line = p.command_line;
    std::string_view program;
    if (line.starts_with('"')) {
        const auto close = line.find('"', 1);
        program = line.substr(1, close == std::string_view::npos ? line.npos : close - 1);
    } else {
        program = line.substr(0, line.find(' '));
    }
    const auto slash = program.find_last_of("/\\");
    if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
    std::string name(program);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return name == "conhost.exe";
}

std::vector<FoundProcess> end_leftovers(const std::filesystem::path& folder,
                                        std::chrono::milliseconds grace) {
    std::vector<FoundProcess> left = processes_naming(folder);
    if (left.empty()) return left;
    const auto give_up = Clock::now() + grace;
    const auto running = [](const FoundProcess& p) { return still_runs(p); };
    while (Clock::now() < give_up && std::any_of(left.begin(), left.end(), running))
        std::this_thread::sleep_for(20ms);
    std::erase_if(left, [](const FoundProcess& p) { return !still_runs(p); });
    // What one of them started in the meantime (a wrapper's next client call, say) is found by
    // the next look; a few looks are enough, since each ends every process it finds.
    std::set<std::pair<std::uint32_t, std::uint64_t>> seen;
    for (int look = 0; look < 5 && !left.empty(); ++look) {
        std::vector<FoundProcess> more;
        for (const auto& p : left) {
            if (!seen.insert({p.pid, p.started}).second) continue;
            end_found(p);
        }
        for (auto& p : processes_naming(folder))
            if (seen.count({p.pid, p.started}) == 0) more.push_back(std::move(p));
        if (more.empty()) break;
        left.insert(left.end(), more.begin(), more.end());
    }
    std::vector<FoundProcess> ended;
    std::set<std::pair<std::uint32_t, std::uint64_t>> listed;
    for (auto& p : left)
        if (listed.insert({p.pid, p.started}).second) ended.push_back(std::move(p));
    return ended;
}

std::optional<FoundProcess> start_sleeping_child(const std::filesystem::path& exe) {
    platform::SpawnSpec spec;
    spec.exe = exe;
    spec.args = {"sleep", "60000"};
    auto pid = start_child(spec);
    EXPECT_TRUE(pid.ok());
    if (!pid) return std::nullopt;
    const auto started = platform::process_start_time(*pid);
    EXPECT_TRUE(started.has_value());
    return FoundProcess{*pid, started.value_or(0), ""};
}

}  // namespace zarn::testing
