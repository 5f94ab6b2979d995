#include "platform/process.h"

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <set>
#include <system_error>
#include <thread>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/trace.h"
#include "platform/win32/wide.h"
#include "util/fatal.h"
#include "util/win_cmdline.h"

namespace zarn::platform {
namespace {

namespace fs = std::filesystem;

// One handle, closed once.
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& o) noexcept : h_(o.release()) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            close();
            h_ = o.release();
        }
        return *this;
    }
    HANDLE get() const { return h_; }
    HANDLE* out() { return &h_; }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void close() {
        if (valid()) CloseHandle(h_);
        h_ = nullptr;
    }

  private:
    HANDLE h_ = nullptr;
};

// A pipe whose child end is inheritable and whose parent end is not.
struct Pipe {
    Handle read;
    Handle write;
};

bool make_pipe(Pipe& p, bool child_reads) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    if (!CreatePipe(p.read.out(), p.write.out(), &sa, 0)) return false;
    HANDLE parent_end = child_reads ? p.write.get() : p.read.get();
    return SetHandleInformation(parent_end, HANDLE_FLAG_INHERIT, 0) != 0;
}

Handle open_null_device() {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    return Handle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

// The attribute list that limits inheritance to exactly the handles given.
class HandleList {
  public:
    ~HandleList() {
        if (initialised_) DeleteProcThreadAttributeList(list());
    }
    std::optional<std::string> init(std::vector<HANDLE> handles) {
        handles_ = std::move(handles);
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        if (size == 0) return "InitializeProcThreadAttributeList size probe failed";
        buffer_.resize(size);
        if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
            return "InitializeProcThreadAttributeList init failed";
        }
        initialised_ = true;
        if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                       handles_.data(), handles_.size() * sizeof(HANDLE), nullptr,
                                       nullptr)) {
            return "UpdateProcThreadAttribute failed";
        }
        return std::nullopt;
    }
    LPPROC_THREAD_ATTRIBUTE_LIST list() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    }

  private:
    std::vector<char> buffer_;
    std::vector<HANDLE> handles_;  // must outlive the list
    bool initialised_ = false;
};

enum class Job { Leave, Stay };

struct Started {
    Handle process;
    Handle thread;  // the first thread, to resume a child started suspended
    DWORD pid = 0;
};

// Starts the child with exactly `in`, `out` and `err` as its inheritable handles.
Result<Started> launch(const SpawnSpec& spec, HANDLE in, HANDLE out, HANDLE err, DWORD flags,
                       Job job, const std::string* raw_args = nullptr) {
    std::vector<HANDLE> inherit;
    for (HANDLE h : {in, out, err}) {
        if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
        bool listed = false;
        for (HANDLE seen : inherit) listed = listed || seen == h;
        if (!listed) inherit.push_back(h);
    }
    HandleList attributes;
    if (auto failure = attributes.init(inherit)) return make_error(ErrorKind::Io, *failure);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    si.lpAttributeList = attributes.list();

    // Always an absolute application name: a bare name would be searched for in the current
    // directory first, where a project could plant its own program.
    std::error_code ec;
    const fs::path exe = fs::absolute(spec.exe, ec);
    if (ec) return make_error(ErrorKind::Invalid, "CreateProcessW failed");
    std::wstring command =
        raw_args ? win::to_wide(windows_command_line(path_to_utf8(exe), {}) + " " + *raw_args)
                 : win::to_wide(windows_command_line(path_to_utf8(exe), spec.args));
    std::u16string block;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    if (spec.env) {
        block = windows_environment_block(*spec.env);
        flags |= CREATE_UNICODE_ENVIRONMENT;
    }
    if (job == Job::Leave) flags |= CREATE_BREAKAWAY_FROM_JOB;

    PROCESS_INFORMATION pi{};
    for (;;) {
        if (CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, flags,
                           spec.env ? static_cast<void*>(block.data()) : nullptr,
                           spec.cwd ? spec.cwd->c_str() : nullptr, &si.StartupInfo, &pi)) {
            break;
        }
        const DWORD err = GetLastError();
        // A job that forbids breaking away refuses the start; running inside it beats not
        // running at all.
        if (err == ERROR_ACCESS_DENIED && (flags & CREATE_BREAKAWAY_FROM_JOB) != 0) {
            flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
            continue;
        }
        return make_error(ErrorKind::Io,
                          "CreateProcessW failed: Windows error " + std::to_string(err));
    }
    Started s;
    s.thread = Handle(pi.hThread);
    s.process = Handle(pi.hProcess);
    s.pid = pi.dwProcessId;
    return s;
}

int wait_exit_code(const Handle& process) {
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) return -1;
    if (code == STILL_ACTIVE) return -1;
    return static_cast<int>(static_cast<std::int32_t>(code));
}

// Reads a pipe to its end. A broken pipe is the normal end once the writer has closed; a read
// cancelled after `abandoned` was set is the end the caller chose.
std::optional<std::string> read_to_end(HANDLE h, std::string& sink, std::size_t limit, bool& over,
                                       const std::atomic<bool>& abandoned) {
    char buf[4096];
    for (;;) {
        if (abandoned) return std::nullopt;
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            const DWORD e = GetLastError();
            if (e == ERROR_BROKEN_PIPE) return std::nullopt;
            if (e == ERROR_OPERATION_ABORTED && abandoned) return std::nullopt;
            return "reading child output failed: Windows error " + std::to_string(e);
        }
        if (n == 0) return std::nullopt;
        append_limited(sink, buf, n, limit, over);
    }
}

void write_all(Handle in, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1 << 16));
        DWORD n = 0;
        // A child that stops reading closes its end; the rest is simply not delivered.
        if (!WriteFile(in.get(), data.data() + done, chunk, &n, nullptr)) break;
        done += n;
    }
}

std::thread start_thread(std::function<void()> body) {
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error&) {
        stop("failed to spawn thread");
    }
}

using MaybeDeadline = std::optional<std::chrono::steady_clock::time_point>;

// How long the outputs may stay open once the child itself has exited: anything it started may
// still hold them, and waiting for that would hold the caller for as long as it lives.
constexpr std::chrono::milliseconds EXIT_GRACE{2000};

DWORD wait_ms(const MaybeDeadline& deadline) {
    if (!deadline) return INFINITE;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, INFINITE - 1));
}

// A job that holds a time-limited child and everything it starts, so that all of them can be
// ended at once. Without a job (the system refused one), only the child itself is ended.
struct ChildJob {
    Handle job;
    bool assigned = false;
    void end(const Handle& process) {
        if (!assigned || !TerminateJobObject(job.get(), 1)) TerminateProcess(process.get(), 1);
    }
};

Result<ChildOutput> run_with_pipes(const SpawnSpec& spec, const std::optional<std::string>& input,
                                   DWORD flags, Job job,
                                   const MaybeDeadline& deadline = std::nullopt,
                                   bool stop_at_exit = false,
                                   const std::string* raw_args = nullptr) {
    Pipe out;
    Pipe err;
    Pipe in;
    if (!make_pipe(out, false)) return make_error(ErrorKind::Io, "CreatePipe (stdout) failed");
    if (!make_pipe(err, false)) return make_error(ErrorKind::Io, "CreatePipe (stderr) failed");
    Handle null_in;
    if (input) {
        if (!make_pipe(in, true)) return make_error(ErrorKind::Io, "CreatePipe (stdin) failed");
    } else if (job == Job::Stay) {
        null_in = open_null_device();
    }
    HANDLE child_in =
        input ? in.read.get() : (null_in.valid() ? null_in.get() : INVALID_HANDLE_VALUE);
    // A time-limited child joins its job before it runs a single instruction, so nothing it
    // starts can escape the job.
    ChildJob child_job;
    if (deadline) flags |= CREATE_SUSPENDED;
    auto started = launch(spec, child_in, out.write.get(), err.write.get(), flags, job, raw_args);
    if (!started) return started.error();
    if (deadline) {
        child_job.job = Handle(CreateJobObjectW(nullptr, nullptr));
        child_job.assigned = child_job.job.valid() &&
                             AssignProcessToJobObject(child_job.job.get(), started->process.get());
        ResumeThread(started->thread.get());
    }
    // Only the child's copies of the write ends may remain, so end of file comes when it ends.
    out.write.close();
    err.write.close();
    in.read.close();
    null_in.close();

    ChildOutput result;
    std::optional<std::string> out_failure;
    std::optional<std::string> err_failure;
    std::thread feeder;
    std::atomic<HANDLE> feeder_thread{nullptr};
    Handle fed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!fed.valid()) stop("failed to create an event");
    if (input) {
        feeder = start_thread([h = in.write.release(), &input, &feeder_thread, &fed]() mutable {
            HANDLE self = nullptr;
            if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self,
                                0, FALSE, DUPLICATE_SAME_ACCESS)) {
                feeder_thread = self;
            }
            write_all(Handle(h), *input);
            SetEvent(fed.get());
        });
    }
    // Both outputs drain on threads of their own; this one watches the clock. The drainers end
    // when every holder of the pipes' write ends has closed them or has been ended.
    Handle drained(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!drained.valid()) stop("failed to create an event");
    std::atomic<int> open_streams{2};
    std::atomic<bool> abandoned{false};
    // Each drainer's own thread handle, so that a read blocked on a pipe that something the
    // child started still holds can be cancelled.
    std::atomic<HANDLE> drainer_threads[2] = {nullptr, nullptr};
    auto drain = [&](int slot, HANDLE h, std::string& sink, bool& over,
                     std::optional<std::string>& failure) {
        HANDLE self = nullptr;
        if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0,
                            FALSE, DUPLICATE_SAME_ACCESS)) {
            drainer_threads[slot] = self;
        }
        failure = read_to_end(h, sink, spec.output_limit, over, abandoned);
        if (--open_streams == 0) SetEvent(drained.get());
    };
    // Ends the reading where the pipes may stay open for as long as something the child started
    // lives. A drainer may be just about to block, so the cancel is repeated until both have
    // returned.
    auto stop_reading = [&] {
        abandoned = true;
        while (WaitForSingleObject(drained.get(), 10) == WAIT_TIMEOUT) {
            for (auto& t : drainer_threads) {
                if (HANDLE h = t.load()) CancelSynchronousIo(h);
            }
        }
    };
    std::thread out_drainer = start_thread(
        [&] { drain(0, out.read.get(), result.out, result.out_over_limit, out_failure); });
    std::thread err_drainer = start_thread(
        [&] { drain(1, err.read.get(), result.err, result.err_over_limit, err_failure); });
    bool expired = false;
    if (stop_at_exit) {
        // Once the child has exited, what it wrote is in the pipes; a process it started may
        // keep them open for as long as it lives, so after a short grace the reading stops.
        HANDLE both[2] = {drained.get(), started->process.get()};
        const DWORD first = WaitForMultipleObjects(2, both, FALSE, wait_ms(deadline));
        if (first == WAIT_TIMEOUT) {
            expired = true;
        } else if (first == WAIT_OBJECT_0 + 1) {
            DWORD grace = static_cast<DWORD>(EXIT_GRACE.count());
            if (deadline) grace = std::min(grace, wait_ms(deadline));
            if (WaitForSingleObject(drained.get(), grace) == WAIT_TIMEOUT) {
                if (deadline && std::chrono::steady_clock::now() >= *deadline) {
                    expired = true;
                } else {
                    stop_reading();
                }
            }
        }
    } else {
        expired = WaitForSingleObject(drained.get(), wait_ms(deadline)) == WAIT_TIMEOUT;
    }
    if (!expired && deadline) {
        expired = WaitForSingleObject(started->process.get(), wait_ms(deadline)) == WAIT_TIMEOUT;
    }
    if (expired) {
        child_job.end(started->process);
        // Without a job only the child itself was ended, and a process it started may hold the
        // pipes open for as long as it lives: after a short grace the reading stops as above.
        if (WaitForSingleObject(drained.get(), static_cast<DWORD>(EXIT_GRACE.count())) ==
            WAIT_TIMEOUT) {
            stop_reading();
        }
    }
    out_drainer.join();
    err_drainer.join();
    for (auto& t : drainer_threads) {
        if (HANDLE h = t.load()) CloseHandle(h);
    }
    // A feeder blocked on an input the child no longer reads but a process it started still
    // holds open would never return; once the child has exited, its write is cancelled too.
    if (feeder.joinable() && stop_at_exit) {
        WaitForSingleObject(started->process.get(), INFINITE);
        if (WaitForSingleObject(fed.get(), static_cast<DWORD>(EXIT_GRACE.count())) ==
            WAIT_TIMEOUT) {
            while (WaitForSingleObject(fed.get(), 10) == WAIT_TIMEOUT) {
                if (HANDLE h = feeder_thread.load()) CancelSynchronousIo(h);
            }
        }
    }
    if (feeder.joinable()) feeder.join();
    if (HANDLE h = feeder_thread.load()) CloseHandle(h);
    result.exit_code = wait_exit_code(started->process);
    if (expired) {
        return make_error(ErrorKind::Timeout,
                          path_to_utf8(spec.exe.filename()) + " did not finish in time");
    }
    for (const auto& failure : {out_failure, err_failure}) {
        if (!failure) continue;
        result.exit_code = -1;
        if (!result.err.empty() && result.err.back() != '\n') result.err += '\n';
        result.err += *failure;
    }
    return result;
}

bool has_console() {
    return GetConsoleWindow() != nullptr;
}

std::string file_name_of(const std::wstring& path) {
    const auto slash = path.find_last_of(L"\\/");
    return win::to_utf8(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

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

std::optional<ULONGLONG> creation_time(DWORD pid) {
    Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h.valid()) return std::nullopt;
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) return std::nullopt;
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

bool refuse(std::uint32_t pid, const std::string& why) {
    trace::line("[END] not ending process " + std::to_string(pid) + ": " + why);
    return false;
}

bool terminate(DWORD pid) {
    Handle h(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    return h.valid() && TerminateProcess(h.get(), 1);
}

std::optional<fs::path> find_on_path(const std::string& path,
                                     const std::vector<std::string>& candidates) {
    for (std::size_t start = 0; start <= path.size();) {
        auto end = path.find(';', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        start = end + 1;
        if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
            dir = dir.substr(1, dir.size() - 2);
        if (dir.empty()) continue;
        const fs::path base = u8path(dir);
        // A relative entry would search under the current directory, which a project controls.
        if (!base.is_absolute()) continue;
        for (const auto& c : candidates) {
            const fs::path candidate = base / u8path(c);
            const DWORD attrs = GetFileAttributesW(candidate.c_str());
            if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                return candidate;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

Result<ChildOutput> run_captured_isolated(const SpawnSpec& spec) {
    // No standard input at all, as the inner runs never read one.
    return run_with_pipes(spec, std::nullopt, CREATE_NO_WINDOW, Job::Leave);
}

Result<ChildOutput> run_piped(const SpawnSpec& spec, const std::optional<std::string>& input,
                              std::optional<std::chrono::milliseconds> time_limit) {
    MaybeDeadline deadline;
    if (time_limit) deadline = std::chrono::steady_clock::now() + *time_limit;
    return run_with_pipes(spec, input, CREATE_NO_WINDOW, Job::Stay, deadline, true);
}

Result<ChildOutput> run_piped_raw(const SpawnSpec& spec, const std::string& raw_args,
                                  const std::optional<std::string>& input,
                                  std::optional<std::chrono::milliseconds> time_limit) {
    MaybeDeadline deadline;
    if (time_limit) deadline = std::chrono::steady_clock::now() + *time_limit;
    return run_with_pipes(spec, input, CREATE_NO_WINDOW, Job::Stay, deadline, true, &raw_args);
}

Result<std::uint32_t> start_detached(const SpawnSpec& spec) {
    Handle null_dev = open_null_device();
    if (!null_dev.valid()) return make_error(ErrorKind::Io, "cannot open the null device");
    auto started = launch(spec, null_dev.get(), null_dev.get(), null_dev.get(),
                          CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, Job::Leave);
    if (!started) return started.error();
    return static_cast<std::uint32_t>(started->pid);
}

Result<int> run_foreground(const SpawnSpec& spec) {
    // The child gets inheritable copies of the caller's three streams (the null device where
    // one is missing) and shares the caller's console; without one, it gets no window either.
    Handle copies[3];
    const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        HANDLE h = GetStdHandle(ids[i]);
        if (h == nullptr || h == INVALID_HANDLE_VALUE ||
            !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), copies[i].out(), 0, TRUE,
                             DUPLICATE_SAME_ACCESS)) {
            copies[i] = open_null_device();
        }
    }
    auto started = launch(spec, copies[0].get(), copies[1].get(), copies[2].get(),
                          has_console() ? 0 : CREATE_NO_WINDOW, Job::Stay);
    if (!started) return started.error();
    for (auto& c : copies) c.close();
    return wait_exit_code(started->process);
}

std::optional<fs::path> find_program(const std::string& name) {
    if (name.empty() || name.find_first_of("/\\:") != std::string::npos) return std::nullopt;
    const auto path = env_get("PATH");
    if (!path) return std::nullopt;
    // Only endings CreateProcessW runs directly: a batch file would go through cmd.exe, whose
    // own parsing of the arguments cannot be made safe.
    std::vector<std::string> endings;
    std::string pathext = env_get_nonempty("PATHEXT").value_or(".COM;.EXE");
    for (std::size_t start = 0; start <= pathext.size();) {
        auto end = pathext.find(';', start);
        if (end == std::string::npos) end = pathext.size();
        std::string e = pathext.substr(start, end - start);
        start = end + 1;
        if (iequals_ascii(e, ".exe") || iequals_ascii(e, ".com")) endings.push_back(e);
    }
    std::vector<std::string> candidates;
    const auto dot = name.rfind('.');
    if (dot != std::string::npos) {
        const std::string ext = name.substr(dot);
        if (iequals_ascii(ext, ".exe") || iequals_ascii(ext, ".com")) candidates.push_back(name);
    }
    for (const auto& e : endings) candidates.push_back(name + e);

    return find_on_path(*path, candidates);
}

std::optional<fs::path> find_cmd_script(const std::string& name) {
    if (name.empty() || name.find_first_of("/\\:") != std::string::npos) return std::nullopt;
    const auto path = env_get("PATH");
    if (!path) return std::nullopt;
    return find_on_path(*path, {name + ".cmd"});
}

std::optional<fs::path> system_cmd_exe() {
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::nullopt;
    return fs::path(std::wstring(dir, n)) / L"cmd.exe";
}

bool process_alive(std::uint32_t pid) {
    if (pid == 0) return false;
    Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    // A process we may not look at (another user's, a protected one) exists all the same, as
    // on POSIX where kill() refusing with EPERM means alive.
    return h.valid() || GetLastError() == ERROR_ACCESS_DENIED;
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    auto t = creation_time(static_cast<DWORD>(pid));
    if (!t) return std::nullopt;
    return static_cast<std::uint64_t>(*t);
}

std::optional<std::map<std::uint32_t, ProcessInfo>> process_snapshot() {
    Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap.valid()) return std::nullopt;
    std::map<std::uint32_t, ProcessInfo> table;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL ok = Process32FirstW(snap.get(), &entry); ok;
         ok = Process32NextW(snap.get(), &entry)) {
        const std::wstring name(entry.szExeFile, wcsnlen(entry.szExeFile, MAX_PATH));
        table[entry.th32ProcessID] = ProcessInfo{entry.th32ParentProcessID, {win::to_utf8(name)}};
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
    if (!table) return 0;
    const auto it = table->find(GetCurrentProcessId());
    return it == table->end() ? 0 : it->second.parent;
}

std::optional<std::string> process_exe_name(std::uint32_t pid) {
    Handle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h.valid()) return std::nullopt;
    std::wstring buf(32768, L'\0');
    DWORD size = static_cast<DWORD>(buf.size());
    if (!QueryFullProcessImageNameW(h.get(), 0, buf.data(), &size)) return std::nullopt;
    buf.resize(size);
    return file_name_of(buf);
}

bool runs_this_tool(std::uint32_t pid) {
    const auto name = process_exe_name(pid);
    return name && iequals_ascii(*name, "zarn.exe");
}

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

bool end_process_guarded(std::uint32_t pid, EndScope scope) {
    const DWORD self = GetCurrentProcessId();
    if (pid == 0) return refuse(pid, "pid 0");
    if (pid == self) return refuse(pid, "the caller itself");
    if (pid == own_parent_pid()) return refuse(pid, "the caller's parent");
    if (!runs_this_tool(pid)) return refuse(pid, "not a zarn process");

    std::vector<DWORD> descendants;
    if (scope == EndScope::Tree) {
        if (auto table = process_snapshot()) {
            // Windows keeps a process's parent id after the parent has ended, and ids get
            // reused: a process counts as a child only when it started after its parent.
            std::set<DWORD> seen{pid};
            std::vector<std::pair<DWORD, std::optional<ULONGLONG>>> frontier{
                {pid, creation_time(pid)}};
            while (!frontier.empty()) {
                const auto [parent, parent_created] = frontier.back();
                frontier.pop_back();
                for (const auto& [child, info] : *table) {
                    if (info.parent != parent || seen.count(child) != 0) continue;
                    const auto created = creation_time(child);
                    if (!created || !parent_created || *created < *parent_created) continue;
                    seen.insert(child);
                    frontier.emplace_back(child, created);
                    if (child != self) descendants.push_back(child);
                }
            }
        }
    }
    if (!terminate(pid)) return refuse(pid, "TerminateProcess failed");
    for (const DWORD child : descendants) terminate(child);
    return true;
}

EndOutcome end_tree_ordered(std::uint32_t pid, std::chrono::milliseconds,
                            std::optional<std::uint64_t> started) {
    // No pid is handed to another process while a handle to it is open: held through the end,
    // the process whose start time was compared is the one ended.
    Handle held;
    if (started) {
        held = Handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        FILETIME created, exited, kernel, user;
        if (!held.valid() || !GetProcessTimes(held.get(), &created, &exited, &kernel, &user) ||
            ((static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime) !=
                *started) {
            refuse(pid, "started at another time than the process meant");
            return EndOutcome::Refused;
        }
    }
    // No polite request reaches a console-less tree here either: the guarded tree end at once.
    return end_process_guarded(pid, EndScope::Tree) ? EndOutcome::Killed : EndOutcome::Refused;
}

EndOutcome end_process_ordered(std::uint32_t pid, std::chrono::milliseconds,
                               std::optional<std::uint64_t> started) {
    // A listener started without a console gets no Ctrl+C or Ctrl+Break from us, so there is
    // no polite request to send: the guarded end it is.
    if (!started) {
        return end_process_guarded(pid, EndScope::Process) ? EndOutcome::Killed
                                                           : EndOutcome::Refused;
    }
    const auto refused = [pid](const char* why) {
        refuse(pid, why);
        return EndOutcome::Refused;
    };
    if (pid == 0) return refused("pid 0");
    if (pid == GetCurrentProcessId()) return refused("the caller itself");
    if (pid == own_parent_pid()) return refused("the caller's parent");
    if (!runs_this_tool(pid)) return refused("not a zarn process");
    // The start time is read through the very handle that ends the process, so the process
    // compared is the one ended, whatever happens to its pid meanwhile.
    Handle h(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h.valid()) return refused("cannot be opened");
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(h.get(), &created, &exited, &kernel, &user) ||
        ((static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime) !=
            *started) {
        return refused("started at another time than the process meant");
    }
    if (!TerminateProcess(h.get(), 1)) return refused("TerminateProcess failed");
    return EndOutcome::Killed;
}

std::vector<std::string> describe_open_handles() {
    // Windows has no documented list of a process's own handles; handle values are multiples
    // of four, so the low range is probed and every file, pipe or device handle reported.
    std::vector<std::string> out;
    for (std::uintptr_t v = 4; v < (1u << 16); v += 4) {
        HANDLE h = reinterpret_cast<HANDLE>(v);
        DWORD flags = 0;
        if (!GetHandleInformation(h, &flags)) continue;
        const DWORD type = GetFileType(h);
        std::string what;
        if (type == FILE_TYPE_DISK) {
            std::wstring buf(32768, L'\0');
            const DWORD n =
                GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), 0);
            buf.resize(n < buf.size() ? n : 0);
            what = "file " + win::to_utf8(buf);
        } else if (type == FILE_TYPE_PIPE) {
            what = "pipe";
        } else if (type == FILE_TYPE_CHAR) {
            what = "char";
        } else {
            continue;
        }
        out.push_back(std::to_string(v) + " " + what);
    }
    return out;
}

}  // namespace zarn::platform
