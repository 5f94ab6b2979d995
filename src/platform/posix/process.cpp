#include "platform/process.h"
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/env.h"
#include "platform/trace.h"
#include "util/utf8.h"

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

Result<pid_t> spawn(const SpawnSpec& spec, const Stdio& stdio, Isolation isolation) {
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
    auto pid = spawn(spec, stdio, isolation);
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

// /proc files of a process that ends while we read them fail with ESRCH; that is an absent
// answer, never an exception (std::ifstream throws on such read errors). Read straight through,
// with no question about the file's type or size first: a /proc file reports no size, and the
// process walk reads several of them for each ancestor.
std::optional<std::string> read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string base_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string strip_deleted(std::string s) {
    static const std::string mark = " (deleted)";
    if (s.size() > mark.size() && s.compare(s.size() - mark.size(), mark.size(), mark) == 0) {
        s.resize(s.size() - mark.size());
    }
    return s;
}

// State letter and parent id from /proc/<pid>/stat. The command name in parentheses may hold
// blanks and ')' itself, so fields are counted after the last ')'.
struct StatFields {
    char state = '?';
    std::uint32_t parent = 0;
    std::optional<std::uint64_t> start_ticks;  // field 22: clock ticks after boot
};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The first `max` blank-separated words of `text`, as a stream would read them.
std::vector<std::string_view> words_of(std::string_view text, std::size_t max) {
    std::vector<std::string_view> words;
    words.reserve(max);
    std::size_t i = 0;
    while (i < text.size() && words.size() < max) {
        while (i < text.size() && is_blank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_blank(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

template <class Int>
std::optional<Int> whole_number(std::string_view word) {
    Int v{};
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return v;
}

// Read by hand rather than through a string stream: the process walk of every hook and session
// start reads this file for each ancestor, and a stream's set-up cost many times the parse.
std::optional<StatFields> read_stat(std::uint32_t pid) {
    auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    const auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Field 3 (the state letter) is the first word after the name, field 4 the parent.
    const auto words = words_of(std::string_view(*text).substr(close + 1), 20);
    if (words.size() < 2 || words[0].size() != 1) return std::nullopt;
    StatFields f;
    f.state = words[0][0];
    const auto parent = whole_number<long long>(words[1]);
    if (!parent || *parent < 0 || *parent > UINT32_MAX) return std::nullopt;
    f.parent = static_cast<std::uint32_t>(*parent);
    // Field 22: the start time.
    if (words.size() > 19) f.start_ticks = whole_number<unsigned long long>(words[19]);
    return f;
}

// One readlink: the library's version asks for the link's size first, which /proc never gives.
std::optional<std::string> exe_link(std::uint32_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
    return strip_deleted(std::string(buf, static_cast<std::size_t>(n)));
}

std::vector<std::string> names_of(std::uint32_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::vector<std::string> names;
    if (auto cmd = read_small_file(dir + "/cmdline"); cmd && !cmd->empty()) {
        names.push_back(utf8::lossy(base_name(std::string(cmd->c_str()))));
    }
    if (auto comm = read_small_file(dir + "/comm"); comm && !comm->empty()) {
        if (comm->back() == '\n') comm->pop_back();
        names.push_back(utf8::lossy(*comm));
    }
    if (auto exe = exe_link(pid)) names.push_back(utf8::lossy(base_name(*exe)));
    return names;
}

bool is_executable_file(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

bool refuse(std::uint32_t pid, const std::string& why) {
    trace::line("[END] not ending process " + std::to_string(pid) + ": " + why);
    return false;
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

bool process_alive(std::uint32_t pid) {
    // kill(0, ...) would probe the caller's own group and (pid_t)4294967295 is -1, every process.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    // A zombie has ended; only its exit status is left to collect.
    auto stat = read_stat(pid);
    if (stat) return stat->state != 'Z';
    // No status to read: the process was reaped between the two looks (asked again), or /proc
    // does not show it to us (then it runs, as the first look said).
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    auto stat = read_stat(pid);
    if (!stat) return std::nullopt;
    return stat->start_ticks;
}

std::optional<std::map<std::uint32_t, ProcessInfo>> process_snapshot() {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return std::nullopt;
    std::map<std::uint32_t, ProcessInfo> table;
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const unsigned long id = std::strtoul(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || id == 0 || id > UINT32_MAX) continue;
        const auto pid = static_cast<std::uint32_t>(id);
        auto stat = read_stat(pid);
        if (!stat) continue;  // ended meanwhile
        table[pid] = ProcessInfo{stat->parent, names_of(pid)};
    }
    ::closedir(dir);
    return table;
}

std::optional<std::map<std::uint32_t, ProcessInfo>> ancestry_snapshot(std::uint32_t pid,
                                                                      int depth) {
    std::map<std::uint32_t, ProcessInfo> table;
    std::uint32_t current = pid;
    for (int step = 0; step <= depth; ++step) {
        // Pids get reused, so a parent chain can loop back on itself.
        if (current == 0 || current > static_cast<std::uint32_t>(INT_MAX) || table.count(current))
            break;
        auto stat = read_stat(current);
        if (!stat) break;  // ended meanwhile
        table[current] = ProcessInfo{stat->parent, names_of(current)};
        current = stat->parent;
    }
    return table;
}

std::uint32_t own_parent_pid() {
    return static_cast<std::uint32_t>(::getppid());
}

std::optional<std::string> process_exe_name(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    auto exe = exe_link(pid);
    if (!exe) return std::nullopt;
    return base_name(*exe);
}

bool runs_this_tool(std::uint32_t pid) {
    const auto name = process_exe_name(pid);
    return name && *name == "zarn";
}

bool process_launched_as(std::uint32_t pid, const std::vector<std::string>& leading_args,
                         const std::filesystem::path&) {
    if (!process_alive(pid)) return false;
    auto text = read_small_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (!text || text->empty()) return false;
    // NUL-separated words; the first is the program, which the caller checks by other means.
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < text->size()) {
        auto end = text->find('\0', start);
        if (end == std::string::npos) end = text->size();
        words.emplace_back(text->substr(start, end - start));
        start = end + 1;
    }
    if (words.size() < leading_args.size() + 1) return false;
    return std::equal(leading_args.begin(), leading_args.end(), words.begin() + 1);
}

namespace {
// Why a process must not be ended by us, or nothing when it may be. Recorded pids get reused.
std::optional<std::string> guard_refusal(std::uint32_t pid) {
    if (pid == 0) return "pid 0";
    if (pid > static_cast<std::uint32_t>(INT_MAX)) return "out of range";
    if (pid == static_cast<std::uint32_t>(::getpid())) return "the caller itself";
    if (pid == own_parent_pid()) return "the caller's parent";
    if (!runs_this_tool(pid)) return "not a zarn process";
    return std::nullopt;
}
}  // namespace

namespace {
// Every descendant of `root` in one snapshot, never the caller or init.
std::vector<std::uint32_t> descendants_of(std::uint32_t root) {
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::vector<std::uint32_t> found;
    auto table = process_snapshot();
    if (!table) return found;
    std::set<std::uint32_t> seen{root};
    std::vector<std::uint32_t> frontier{root};
    while (!frontier.empty()) {
        const auto parent = frontier.back();
        frontier.pop_back();
        for (const auto& [child, info] : *table) {
            if (info.parent != parent || !seen.insert(child).second) continue;
            frontier.push_back(child);
            if (child != self && child != 1) found.push_back(child);
        }
    }
    return found;
}
}  // namespace

bool end_process_guarded(std::uint32_t pid, EndScope scope) {
    if (auto why = guard_refusal(pid)) return refuse(pid, *why);

    std::vector<std::uint32_t> descendants;
    if (scope == EndScope::Tree) descendants = descendants_of(pid);
    // The root first, so it cannot start more children while they are being ended.
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return refuse(pid, std::strerror(errno));
    for (const auto child : descendants) ::kill(static_cast<pid_t>(child), SIGKILL);
    return true;
}

EndOutcome end_tree_ordered(std::uint32_t pid, std::chrono::milliseconds grace,
                            std::optional<std::uint64_t> root_started) {
    if (auto why = guard_refusal(pid)) {
        refuse(pid, *why);
        return EndOutcome::Refused;
    }
    // The root the caller means, when it says which: a later holder of the pid never matches.
    const auto same_root = [&] { return !root_started || process_start_time(pid) == root_started; };
    if (!same_root()) {
        refuse(pid, "started at another time than the process meant");
        return EndOutcome::Refused;
    }
    // The root is frozen while its tree is read: a child it starts between the snapshot and the
    // request would otherwise outlive it unseen. A root caught inside a spawn stops once that
    // returns, and by then the child shows in the snapshot; the wait is bounded all the same.
    if (::kill(static_cast<pid_t>(pid), SIGSTOP) != 0) {
        refuse(pid, std::strerror(errno));
        return EndOutcome::Refused;
    }
    const auto freeze_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    for (auto stat = read_stat(pid); stat && stat->state != 'T' && stat->state != 'Z' &&
                                     std::chrono::steady_clock::now() < freeze_until;
         stat = read_stat(pid)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Each member is known with its start time, so a pid that ends during the grace period and
    // is handed to another process is never forced down afterwards.
    std::vector<std::pair<std::uint32_t, std::optional<std::uint64_t>>> members;
    for (const auto child : descendants_of(pid))
        members.emplace_back(child, process_start_time(child));
    for (const auto& [child, started] : members) ::kill(static_cast<pid_t>(child), SIGTERM);
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    ::kill(static_cast<pid_t>(pid), SIGCONT);

    auto same = [](std::uint32_t p, const std::optional<std::uint64_t>& started) {
        return started && process_alive(p) && process_start_time(p) == started;
    };
    auto any_left = [&] {
        if (process_alive(pid) && same_root()) return true;
        return std::any_of(members.begin(), members.end(),
                           [&](const auto& m) { return same(m.first, m.second); });
    };
    const auto until = std::chrono::steady_clock::now() + grace;
    while (any_left()) {
        if (std::chrono::steady_clock::now() >= until) {
            // The root is checked again, and what it started meanwhile is ended with it.
            if (process_alive(pid) && !guard_refusal(pid) && same_root()) {
                end_process_guarded(pid, EndScope::Tree);
            }
            for (const auto& [child, started] : members) {
                if (same(child, started)) ::kill(static_cast<pid_t>(child), SIGKILL);
            }
            return EndOutcome::Killed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return EndOutcome::Exited;
}

namespace {
// One process held by a pidfd where the kernel has them, so that a signal can never reach a
// later process that took over its pid; the bare pid otherwise.
class HeldProcess {
  public:
    explicit HeldProcess(std::uint32_t pid) : pid_(static_cast<pid_t>(pid)) {
#ifdef SYS_pidfd_open
        fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
#endif
    }
    ~HeldProcess() {
        close_fd(fd_);
    }
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;

    bool signal(int sig) const {
#ifdef SYS_pidfd_send_signal
        if (fd_ >= 0) return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0;
#endif
        return ::kill(pid_, sig) == 0;
    }

  private:
    pid_t pid_;
    int fd_ = -1;
};
}  // namespace

EndOutcome end_process_ordered(std::uint32_t pid, std::chrono::milliseconds grace,
                               std::optional<std::uint64_t> started) {
    if (auto why = guard_refusal(pid)) {
        refuse(pid, *why);
        return EndOutcome::Refused;
    }
    // Held first, then compared: a process that matches now is the one held from here on.
    const HeldProcess target(pid);
    const auto same = [&] { return !started || process_start_time(pid) == started; };
    if (!same()) {
        refuse(pid, "started at another time than the process meant");
        return EndOutcome::Refused;
    }
    if (!target.signal(SIGTERM)) {
        refuse(pid, std::strerror(errno));
        return EndOutcome::Refused;
    }
    // The process is not our child, so there is nothing to wait on: look until it is gone.
    const auto until = std::chrono::steady_clock::now() + grace;
    while (process_alive(pid) && same()) {
        if (std::chrono::steady_clock::now() >= until) {
            // Checked again: within the grace period the pid may have ended and been reused.
            if (guard_refusal(pid) || !same()) return EndOutcome::Exited;
            target.signal(SIGKILL);
            return EndOutcome::Killed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return EndOutcome::Exited;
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
