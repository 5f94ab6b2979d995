// Starting children: the four ways to start one, finding programs on PATH, and what a child
// could inherit from us.
#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/trace.h"
#include "platform/win32/process_table.h"
#include "platform/win32/unique_handle.h"
#include "platform/win32/wide.h"
#include "util/fatal.h"
#include "util/win_cmdline.h"

namespace zarn::platform {

using win::iequals_ascii;
using win::OwnedHandle;

namespace {

namespace fs = std::filesystem;

// A pipe for one child. Neither end is inheritable: launch() lets the child's end be inherited
// only while that child is created.
struct Pipe {
    OwnedHandle read;
    OwnedHandle write;
};

bool make_pipe(Pipe& p) {
    return CreatePipe(p.read.out(), p.write.out(), nullptr, 0) != 0;
}

OwnedHandle open_null_device() {
    return OwnedHandle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                   nullptr));
}

// Held by every start that hands handles on. A handle we made for one child is inheritable only
// inside it, from just before that child is created to just after, so a child another thread
// starts meanwhile cannot take it along: were the write end of a child's input to go to a
// sibling, the child would wait for the end of its input for as long as the sibling lives. The
// list of handles each start names says the same, but not every system honours it.
std::mutex& start_lock() {
    static std::mutex lock;
    return lock;
}

// Makes the given handles inheritable for as long as it lives.
class InheritableWhileStarting {
  public:
    explicit InheritableWhileStarting(const std::vector<HANDLE>& handles) : handles_(handles) {
        for (HANDLE h : handles_) {
            ok_ = ok_ && SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != 0;
        }
    }
    ~InheritableWhileStarting() {
        for (HANDLE h : handles_) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    }
    InheritableWhileStarting(const InheritableWhileStarting&) = delete;
    InheritableWhileStarting& operator=(const InheritableWhileStarting&) = delete;
    bool ok() const { return ok_; }

  private:
    const std::vector<HANDLE>& handles_;
    bool ok_ = true;
};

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
    OwnedHandle process;
    OwnedHandle thread;  // the first thread, to resume a child started suspended
    DWORD pid = 0;
};

// Starts the child with exactly `in`, `out` and `err` as the handles it inherits.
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
    const std::lock_guard<std::mutex> starting(start_lock());
    const InheritableWhileStarting inheritable(inherit);
    if (!inheritable.ok()) return make_error(ErrorKind::Io, "SetHandleInformation failed");
    for (int internal_errors = 0;;) {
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
        // Wine under load at times makes no process at all and reports its internal error; no
        // program ran, so the start is made again, at most twice.
        if (err == ERROR_INTERNAL_ERROR && internal_errors++ < 2) {
            trace::line("[SPAWN] no process was made (Windows error 1359); starting it again");
            continue;
        }
        return make_error(ErrorKind::Io,
                          "CreateProcessW failed: Windows error " + std::to_string(err));
    }
    Started s;
    s.thread = OwnedHandle(pi.hThread);
    s.process = OwnedHandle(pi.hProcess);
    s.pid = pi.dwProcessId;
    return s;
}

int wait_exit_code(const OwnedHandle& process) {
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

void feed_input(OwnedHandle in, const std::string& data) {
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
// While the run lasts, the job ends everything in it when its last handle closes. The handle is
// this process's alone, so a caller ended from outside (a wrapper killed in the middle of a client
// call) takes its child along instead of leaving it to run on with nobody to read its answer. A
// run that returns lifts that again: what the child started and left running keeps running, as
// it would without the job. A detached start inside the job may leave it.
struct ChildJob {
    OwnedHandle job;
    bool assigned = false;

    void hold(HANDLE process) {
        job = OwnedHandle(CreateJobObjectW(nullptr, nullptr));
        if (!job.valid()) return;
        set_limits(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK);
        assigned = AssignProcessToJobObject(job.get(), process) != FALSE;
    }
    void end(const OwnedHandle& process) {
        if (!assigned || !TerminateJobObject(job.get(), 1)) TerminateProcess(process.get(), 1);
    }
    ~ChildJob() {
        if (job.valid()) set_limits(JOB_OBJECT_LIMIT_BREAKAWAY_OK);
    }

  private:
    void set_limits(DWORD flags) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = flags;
        SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                sizeof limits);
    }
};

// A real handle to the calling thread (the pseudo-handle names whichever thread uses it), so that
// another thread can cancel a read or write this one is blocked in. Null when none was had.
HANDLE own_thread_handle() {
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return self;
}

// Drains a child's two outputs on threads of their own while the caller watches the clock. Each
// drainer ends when every holder of its pipe's write end has closed it or has been ended; a
// process the child started may hold one open for as long as it lives, and cancel() ends the
// reading then.
class OutputDrainers {
  public:
    OutputDrainers(HANDLE out, HANDLE err, ChildOutput& result, std::size_t limit)
        : drained_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        if (!drained_.valid()) stop("failed to create an event");
        threads_[0] = start_thread([this, out, &result, limit] {
            drain(0, out, result.out, limit, result.out_over_limit);
        });
        threads_[1] = start_thread([this, err, &result, limit] {
            drain(1, err, result.err, limit, result.err_over_limit);
        });
    }
    ~OutputDrainers() { join(); }
    OutputDrainers(const OutputDrainers&) = delete;
    OutputDrainers& operator=(const OutputDrainers&) = delete;

    // Set once both outputs have reached their end.
    HANDLE drained() const { return drained_.get(); }

    // Whether both outputs reach their end within `ms`.
    bool drained_within(DWORD ms) const {
        return WaitForSingleObject(drained_.get(), ms) != WAIT_TIMEOUT;
    }

    // Ends the reading. A drainer may be just about to block, so the cancel is repeated until
    // both have returned.
    void cancel() {
        abandoned_ = true;
        while (!drained_within(10)) {
            for (auto& t : self_) {
                if (HANDLE h = t.load()) CancelSynchronousIo(h);
            }
        }
    }

    // Waits for both drainers to return.
    void join() {
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
        for (auto& t : self_) {
            if (HANDLE h = t.exchange(nullptr)) CloseHandle(h);
        }
    }

    // What went wrong reading the outputs (standard output's first), after join().
    const std::optional<std::string>& failure(int slot) const { return failures_[slot]; }

  private:
    void drain(int slot, HANDLE h, std::string& sink, std::size_t limit, bool& over) {
        self_[slot] = own_thread_handle();
        failures_[slot] = read_to_end(h, sink, limit, over, abandoned_);
        if (--open_ == 0) SetEvent(drained_.get());
    }

    OwnedHandle drained_;
    std::atomic<int> open_{2};
    std::atomic<bool> abandoned_{false};
    // Each drainer's own thread handle, to cancel its blocked read.
    std::atomic<HANDLE> self_[2] = {nullptr, nullptr};
    std::optional<std::string> failures_[2];
    std::thread threads_[2];
};

// Waits for the child's outputs to close as the run asks; true when the deadline passed first.
// With `stop_at_exit`, once the child has exited what it wrote is in the pipes; a process it
// started may keep them open for as long as it lives, so after a short grace the reading stops.
bool outputs_expired(OutputDrainers& drainers, HANDLE process, const MaybeDeadline& deadline,
                     bool stop_at_exit) {
    bool expired = false;
    if (stop_at_exit) {
        HANDLE both[2] = {drainers.drained(), process};
        const DWORD first = WaitForMultipleObjects(2, both, FALSE, wait_ms(deadline));
        if (first == WAIT_TIMEOUT) {
            expired = true;
        } else if (first == WAIT_OBJECT_0 + 1) {
            DWORD grace = static_cast<DWORD>(EXIT_GRACE.count());
            if (deadline) grace = std::min(grace, wait_ms(deadline));
            if (!drainers.drained_within(grace)) {
                if (deadline && std::chrono::steady_clock::now() >= *deadline) {
                    expired = true;
                } else {
                    drainers.cancel();
                }
            }
        }
    } else {
        expired = !drainers.drained_within(wait_ms(deadline));
    }
    // A child that closed its outputs but goes on running counts against the limit too.
    if (!expired && deadline) {
        expired = WaitForSingleObject(process, wait_ms(deadline)) == WAIT_TIMEOUT;
    }
    return expired;
}

Result<ChildOutput> run_with_pipes(const SpawnSpec& spec, const std::optional<std::string>& input,
                                   DWORD flags, Job job,
                                   const MaybeDeadline& deadline = std::nullopt,
                                   bool stop_at_exit = false,
                                   const std::string* raw_args = nullptr) {
    Pipe out;
    Pipe err;
    Pipe in;
    if (!make_pipe(out)) return make_error(ErrorKind::Io, "CreatePipe (stdout) failed");
    if (!make_pipe(err)) return make_error(ErrorKind::Io, "CreatePipe (stderr) failed");
    OwnedHandle null_in;
    if (input) {
        if (!make_pipe(in)) return make_error(ErrorKind::Io, "CreatePipe (stdin) failed");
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
        child_job.hold(started->process.get());
        ResumeThread(started->thread.get());
    }
    // Only the child's copies of the write ends may remain, so end of file comes when it ends.
    out.write.close();
    err.write.close();
    in.read.close();
    null_in.close();

    ChildOutput result;
    std::thread feeder;
    std::atomic<HANDLE> feeder_thread{nullptr};
    OwnedHandle fed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!fed.valid()) stop("failed to create an event");
    if (input) {
        feeder = start_thread([h = in.write.release(), &input, &feeder_thread, &fed]() mutable {
            feeder_thread = own_thread_handle();
            feed_input(OwnedHandle(h), *input);
            SetEvent(fed.get());
        });
    }
    OutputDrainers drainers(out.read.get(), err.read.get(), result, spec.output_limit);
    const bool expired = outputs_expired(drainers, started->process.get(), deadline, stop_at_exit);
    if (expired) {
        child_job.end(started->process);
        // Without a job only the child itself was ended, and a process it started may hold the
        // pipes open for as long as it lives: after a short grace the reading stops as above.
        if (!drainers.drained_within(static_cast<DWORD>(EXIT_GRACE.count()))) drainers.cancel();
    }
    drainers.join();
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
    for (int slot = 0; slot < 2; ++slot) {
        const auto& failure = drainers.failure(slot);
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
    OwnedHandle null_dev = open_null_device();
    if (!null_dev.valid()) return make_error(ErrorKind::Io, "cannot open the null device");
    auto started = launch(spec, null_dev.get(), null_dev.get(), null_dev.get(),
                          CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, Job::Leave);
    if (!started) return started.error();
    return static_cast<std::uint32_t>(started->pid);
}

Result<int> run_foreground(const SpawnSpec& spec) {
    // The child gets copies of the caller's three streams (the null device where one is
    // missing) and shares the caller's console; without one, it gets no window either.
    OwnedHandle copies[3];
    const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        HANDLE h = GetStdHandle(ids[i]);
        if (h == nullptr || h == INVALID_HANDLE_VALUE ||
            !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), copies[i].out(), 0, FALSE,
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
