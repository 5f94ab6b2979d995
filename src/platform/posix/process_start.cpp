// Starting children: the four ways to start one, finding programs on PATH, and what a child
// could inherit from us.
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/env.h"

extern char** environ;

namespace zarn::platform {
namespace {

namespace fs = std::filesystem;

std::string errno_text(const std::string& what, int e) {
    return what + ": " + std::strerror(e);
}

// Closes a descriptor once; -1 means "nothing to close".
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

struct Pipe {
    int r = -1;
    int w = -1;
    ~Pipe() {
        close_fd(r);
        close_fd(w);
    }
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        r = fds[0];
        w = fds[1];
        return true;
    }
};

// SameGroup: the caller's session and process group. OwnGroup: the caller's session, but a
// process group of its own, so that the child and everything it starts can be ended together.
enum class Isolation { SameGroup, OwnGroup, NewSession };

// What the child's descriptors 0, 1 and 2 become; -1 means the null device.
struct Stdio {
    int in = -1;
    int out = -1;
    int err = -1;
    bool inherit = false;  // share the caller's three streams instead
};

// argv and envp as the C interface wants them, owning their strings.
struct CStrings {
    std::vector<std::string> items;
    std::vector<char*> ptrs;
    char** get() {
        ptrs.clear();
        for (auto& s : items) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
        return ptrs.data();
    }
};

#ifdef __linux__
[[noreturn]] void report_and_exit(int report, int e) {
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
}

// The child's side of a start that ends with its caller, between fork and exec: only calls that
// are safe in the copy of a threaded process. A failure is written to `report` as an errno.
[[noreturn]] void become_child(const char* exe, char** argv, char** envp, const Stdio& stdio,
                               Isolation isolation, const char* cwd, pid_t caller, int report) {
    const auto fail = [report](int e) { report_and_exit(report, e); };
    // Ended with the caller, however the caller ends; a caller already gone by the time this
    // takes hold would never send it.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
    if (::getppid() != caller) ::_exit(127);
    if (isolation == Isolation::NewSession && ::setsid() < 0) fail(errno);
    if (isolation == Isolation::OwnGroup && ::setpgid(0, 0) != 0) fail(errno);
    if (!stdio.inherit) {
        const int targets[3] = {stdio.in, stdio.out, stdio.err};
        for (int fd = 0; fd < 3; ++fd) {
            int from = targets[fd];
            if (from < 0) from = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (from < 0) fail(errno);
            if (from == fd) {
                // Already in place, but close-on-exec like every descriptor we open.
                if (::fcntl(fd, F_SETFD, 0) != 0) fail(errno);
            } else {
                if (::dup2(from, fd) < 0) fail(errno);
                if (targets[fd] < 0) ::close(from);
            }
        }
    }
    // Whatever the caller has open beyond the three streams stays out of the child; the report
    // pipe closes itself on exec.
    if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
    ::close_range(static_cast<unsigned>(report) + 1, ~0u, 0);
    if (cwd != nullptr && ::chdir(cwd) != 0) fail(errno);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(exe, argv, envp);
    report_and_exit(report, errno);
}

// A start like posix_spawn's whose child is ended when the thread that started it ends: the
// caller of a captured run waits for its child, so a caller ended from outside (a wrapper
// stopped in the middle of its inner listener or client call) takes the child along instead of
// leaving it to run on unowned. posix_spawn has no way to ask for that.
Result<pid_t> fork_ending_with_caller(const char* exe, char** argv, char** envp, const Stdio& stdio,
                                      Isolation isolation, const char* cwd) {
    Pipe report;
    if (!report.open()) return make_error(ErrorKind::Io, errno_text("pipe", errno));
    // The report end must survive the closing of everything from 3 on.
    if (report.w < 3) {
        const int moved = ::fcntl(report.w, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return make_error(ErrorKind::Io, errno_text("fcntl", errno));
        close_fd(report.w);
        report.w = moved;
    }
    // No handler of ours runs in the child before exec resets it.
    sigset_t all;
    sigset_t was;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &was);
    const pid_t caller = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) become_child(exe, argv, envp, stdio, isolation, cwd, caller, report.w);
    const int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    if (pid < 0) return make_error(ErrorKind::Io, errno_text("fork", fork_errno));
    close_fd(report.w);
    int failed = 0;
    ssize_t n;
    do {
        n = ::read(report.r, &failed, sizeof failed);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof failed)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return make_error(ErrorKind::Io, errno_text(std::string("cannot start ") + exe, failed));
    }
    return pid;
}
#endif

Result<pid_t> spawn(const SpawnSpec& spec, const Stdio& stdio, Isolation isolation,
                    bool ends_with_caller = false) {
    std::error_code ec;
    const fs::path exe = fs::absolute(spec.exe, ec);
    if (ec) return make_error(ErrorKind::Invalid, "cannot make " + spec.exe.string() + " absolute");

    CStrings argv;
    argv.items.push_back(exe.string());
    for (const auto& a : spec.args) argv.items.push_back(a);
    CStrings envp;
    if (spec.env) {
        for (const auto& [name, value] : *spec.env) envp.items.push_back(name + "=" + value);
    }
#ifdef __linux__
    if (ends_with_caller) {
        return fork_ending_with_caller(exe.c_str(), argv.get(), spec.env ? envp.get() : environ,
                                       stdio, isolation, spec.cwd ? spec.cwd->c_str() : nullptr);
    }
#else
    (void)ends_with_caller;
#endif

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!stdio.inherit) {
        const int targets[3] = {stdio.in, stdio.out, stdio.err};
        for (int fd = 0; fd < 3; ++fd) {
            if (targets[fd] >= 0) {
                posix_spawn_file_actions_adddup2(&fa, targets[fd], fd);
            } else {
                posix_spawn_file_actions_addopen(&fa, fd, "/dev/null",
                                                 fd == 0 ? O_RDONLY : O_WRONLY, 0);
            }
        }
    }
    // Whatever the caller has open beyond the three streams stays out of the child, even
    // descriptors opened elsewhere without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (spec.cwd) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd->c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // The tool ignores SIGPIPE and callers may block signals; a child starts with neither.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (isolation == Isolation::NewSession) flags |= POSIX_SPAWN_SETSID;
    if (isolation == Isolation::OwnGroup) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.get(), spec.env ? envp.get() : environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return make_error(ErrorKind::Io, errno_text("cannot start " + exe.string(), rc));
    return pid;
}

int wait_exit_code(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) break;
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;  // ended by a signal: never a success
}

// A write to a pipe whose reader is gone raises SIGPIPE. The tool ignores it, but a library
// caller may not, so it is blocked on this thread while standard input is fed and any SIGPIPE
// this raised is taken back before the mask is restored.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

  private:
    sigset_t old_;
    bool was_pending_ = false;
};

using MaybeDeadline = std::optional<std::chrono::steady_clock::time_point>;

// How long poll() may wait: without end when there is no deadline, else until it.
int poll_timeout(const MaybeDeadline& deadline) {
    if (!deadline) return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

enum class Pumped { Drained, Failed, Expired };

// Whether the child ends before `deadline`; it is left for wait_exit_code to reap either way.
// A child's outputs close a moment before it can be waited for, so the first looks come soon
// after each other; a child that goes on running is looked at every 5 ms.
bool exited_before(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    std::chrono::microseconds pause{50};
    for (;;) {
        siginfo_t info{};
        const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc == 0 && info.si_pid == pid) return true;
        if (rc < 0 && errno != EINTR) return true;  // nothing to wait for: wait_exit_code says so
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
    }
}

// Feeds `input` to `in_fd` (closed when done or refused) while draining both outputs to end of
// file, or until `deadline`. Fills `failure` when reading fails; a child that stops reading its
// input is no error. Every descriptor is closed on return.
// Whether `pid` has exited, left unreaped for wait_exit_code.
bool has_exited(pid_t pid) {
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 || info.si_pid == pid;
}

// How long the outputs may stay open once the child itself has exited: anything it started may
// still hold them, and waiting for that would hold the caller for as long as it lives. What the
// child wrote is already in the pipes and is read at once.
constexpr std::chrono::milliseconds EXIT_GRACE{2000};
// How often the child is looked at while its outputs are open: there is no descriptor to poll
// for its exit.
constexpr std::chrono::milliseconds EXIT_CHECK{50};

Pumped pump(int in_fd, const std::string* input, int out_fd, int err_fd, ChildOutput& result,
            const MaybeDeadline& deadline, std::string& failure, pid_t watched = 0,
            std::size_t output_limit = static_cast<std::size_t>(-1)) {
    SigpipeGuard guard;
    if (in_fd >= 0) ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
    std::size_t written = 0;
    if (in_fd >= 0 && (input == nullptr || input->empty())) close_fd(in_fd);
    char buf[65536];
    MaybeDeadline grace_end;  // set once the watched child has exited
    auto close_all = [&] {
        close_fd(in_fd);
        close_fd(out_fd);
        close_fd(err_fd);
    };
    while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
        const auto now = std::chrono::steady_clock::now();
        if (watched > 0 && !grace_end && has_exited(watched)) grace_end = now + EXIT_GRACE;
        // The grace ends the reading as a drain, not as an expiry: the child is done.
        if (grace_end && now >= *grace_end && !(deadline && now >= *deadline)) {
            close_all();
            return Pumped::Drained;
        }
        MaybeDeadline wake = deadline;
        if (grace_end && (!wake || *grace_end < *wake)) wake = grace_end;
        if (watched > 0 && !grace_end && (!wake || now + EXIT_CHECK < *wake))
            wake = now + EXIT_CHECK;
        pollfd fds[3] = {{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        // Checked before each wait as well: a child that never stops writing never lets poll()
        // time out.
        int ready = deadline && now >= *deadline ? 0 : ::poll(fds, 3, poll_timeout(wake));
        if (ready < 0 && errno == EINTR) continue;
        // A wake-up to look at the child or at the grace is no expiry.
        if (ready == 0 && !(deadline && std::chrono::steady_clock::now() >= *deadline)) continue;
        if (ready <= 0) {
            const int e = errno;
            close_fd(in_fd);
            close_fd(out_fd);
            close_fd(err_fd);
            if (ready == 0) return Pumped::Expired;
            failure = errno_text("poll", e);
            return Pumped::Failed;
        }
        if (in_fd >= 0 && fds[0].revents != 0) {
            const ssize_t n = ::write(in_fd, input->data() + written, input->size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input->size()) {
                close_fd(in_fd);
            }
        }
        int* streams[2] = {&out_fd, &err_fd};
        std::string* sinks[2] = {&result.out, &result.err};
        bool* over[2] = {&result.out_over_limit, &result.err_over_limit};
        for (int i = 0; i < 2; ++i) {
            if (*streams[i] < 0 || fds[i + 1].revents == 0) continue;
            const ssize_t n = ::read(*streams[i], buf, sizeof buf);
            if (n > 0) {
                append_limited(*sinks[i], buf, static_cast<std::size_t>(n), output_limit, *over[i]);
            } else if (n == 0) {
                close_fd(*streams[i]);
            } else if (errno != EINTR && errno != EAGAIN) {
                const int e = errno;
                close_fd(in_fd);
                close_fd(out_fd);
                close_fd(err_fd);
                failure = errno_text("reading child output", e);
                return Pumped::Failed;
            }
        }
    }
    return Pumped::Drained;
}

Result<ChildOutput> run_with_pipes(const SpawnSpec& spec, const std::optional<std::string>& input,
                                   Isolation isolation,
                                   const MaybeDeadline& deadline = std::nullopt,
                                   bool stop_at_exit = false) {
    Pipe in;
    Pipe out;
    Pipe err;
    if ((input && !in.open()) || !out.open() || !err.open()) {
        return make_error(ErrorKind::Io, errno_text("pipe", errno));
    }
    Stdio stdio{input ? in.r : -1, out.w, err.w, false};
    // The caller waits for this child, so the child never outlives the caller.
    auto pid = spawn(spec, stdio, isolation, true);
    if (!pid) return pid.error();
    close_fd(in.r);
    close_fd(out.w);
    close_fd(err.w);

    ChildOutput result;
    std::string failure;
    const Pumped pumped = pump(in.w, input ? &*input : nullptr, out.r, err.r, result, deadline,
                               failure, stop_at_exit ? *pid : 0, spec.output_limit);
    in.w = out.r = err.r = -1;  // pump closed them
    // The child is reaped whatever happened to its output; a child that closed its outputs but
    // goes on running counts against the limit too.
    bool expired = pumped == Pumped::Expired;
    if (!expired && deadline) expired = !exited_before(*pid, *deadline);
    // The whole group goes: whatever the child started would otherwise keep running, and keep
    // our pipes open, after we gave up on it.
    if (expired) ::kill(-*pid, SIGKILL);
    result.exit_code = wait_exit_code(*pid);
    if (expired) {
        return make_error(ErrorKind::Timeout,
                          spec.exe.filename().string() + " did not finish in time");
    }
    if (pumped == Pumped::Failed) {
        result.exit_code = -1;
        if (!result.err.empty() && result.err.back() != '\n') result.err += '\n';
        result.err += failure;
    }
    return result;
}

bool is_executable_file(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

Result<ChildOutput> run_captured_isolated(const SpawnSpec& spec) {
    return run_with_pipes(spec, std::nullopt, Isolation::NewSession);
}

Result<ChildOutput> run_piped(const SpawnSpec& spec, const std::optional<std::string>& input,
                              std::optional<std::chrono::milliseconds> time_limit) {
    if (!time_limit) return run_with_pipes(spec, input, Isolation::SameGroup, std::nullopt, true);
    return run_with_pipes(spec, input, Isolation::OwnGroup,
                          std::chrono::steady_clock::now() + *time_limit, true);
}

Result<std::uint32_t> start_detached(const SpawnSpec& spec) {
    auto pid = spawn(spec, Stdio{}, Isolation::NewSession);
    if (!pid) return pid.error();
    // A long-lived caller must not collect zombies: a small thread reaps the child whenever it
    // ends. A caller that exits first leaves the child to init, which reaps it.
    const pid_t child = *pid;
    try {
        std::thread([child] {
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // The child runs all the same; without a reaper it waits as a zombie for our exit.
    }
    return static_cast<std::uint32_t>(child);
}

Result<int> run_foreground(const SpawnSpec& spec) {
    Stdio stdio;
    stdio.inherit = true;
    auto pid = spawn(spec, stdio, Isolation::SameGroup);
    if (!pid) return pid.error();
    return wait_exit_code(*pid);
}

std::optional<fs::path> find_program(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) return std::nullopt;
    const auto path = env_get("PATH");
    if (!path) return std::nullopt;
    std::size_t start = 0;
    while (start <= path->size()) {
        auto end = path->find(':', start);
        if (end == std::string::npos) end = path->size();
        const std::string dir = path->substr(start, end - start);
        start = end + 1;
        // An empty or relative entry means "somewhere under the current directory", which a
        // project folder controls: never looked in.
        if (dir.empty() || dir.front() != '/') continue;
        const fs::path candidate = fs::path(dir) / name;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}
std::vector<std::string> describe_open_handles() {
    std::vector<std::string> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return out;
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd == own) continue;
        std::error_code ec;
        auto target = fs::read_symlink(std::string("/proc/self/fd/") + e->d_name, ec);
        out.push_back(std::to_string(fd) + " " + (ec ? std::string("?") : target.native()));
    }
    ::closedir(dir);
    return out;
}

Result<ChildOutput> run_piped_raw(const SpawnSpec&, const std::string&,
                                  const std::optional<std::string>&,
                                  std::optional<std::chrono::milliseconds>) {
    return make_error(ErrorKind::Invalid, "a raw command line exists only on Windows");
}

std::optional<fs::path> find_cmd_script(const std::string&) {
    return std::nullopt;
}

std::optional<fs::path> system_cmd_exe() {
    return std::nullopt;
}
}  // namespace zarn::platform
