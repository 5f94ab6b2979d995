#include "support/process_reaper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix/process_table.h"
#endif

namespace zarn::testing {
namespace {

#ifdef _WIN32
ULONGLONG creation_time(HANDLE h) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(h, &created, &exited, &kernel, &user)) return 0;
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// When the process now behind `pid` began, or 0 when there is none.
ULONGLONG creation_time(std::uint32_t pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == nullptr) return 0;
    const ULONGLONG t = creation_time(h);
    CloseHandle(h);
    return t;
}

// Ends `pid` only while it is still the process that began at `started`. A pid alone is not
// enough: Windows (and wine far sooner) hands a freed pid to the next process started, which on
// a busy machine is another test's program or one of wine's own services.
void end_one(std::uint32_t pid, ULONGLONG started) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE,
                           FALSE, pid);
    if (h == nullptr) return;
    if (creation_time(h) == started) {
        TerminateProcess(h, 1);
        WaitForSingleObject(h, 5000);
    }
    CloseHandle(h);
}
#else
void end_one(std::uint32_t pid) {
    if (pid == 0 || pid == platform::current_pid()) return;
    if (pid > 0x7fffffffu) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // Our own child (or a re-parented orphan, we being its subreaper) is reaped here; another
    // process's child is reaped by its parent, and we only wait until it is gone.
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) != 0) break;
        if (!platform::process_alive(pid)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
#endif

}  // namespace

void kill_now(std::uint32_t pid) {
#ifdef _WIN32
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (h == nullptr) return;
    TerminateProcess(h, 1);
    CloseHandle(h);
#else
    ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

#ifndef _WIN32
// Read with the system's calls: a stream reading a file of a process that ends meanwhile throws.
std::string proc_file_text(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// Waits until the process is stopped or gone (a zombie counts as gone). A process that ignores
// the stop for ten seconds is left to the kill that follows.
void wait_until_still(std::uint32_t pid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto stat = platform::procfs::read_stat(pid);
         stat && stat->state != 'T' && stat->state != 't' && stat->state != 'Z' &&
         std::chrono::steady_clock::now() < until;
         stat = platform::procfs::read_stat(pid)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<std::string> proc_command_line(std::uint32_t pid) {
    std::vector<std::string> words;
    const std::string cmdline = proc_file_text("/proc/" + std::to_string(pid) + "/cmdline");
    for (std::size_t at = 0; at < cmdline.size();) {
        std::size_t stop = cmdline.find('\0', at);
        if (stop == std::string::npos) stop = cmdline.size();
        words.push_back(cmdline.substr(at, stop - at));
        at = stop + 1;
    }
    return words;
}
#endif

std::set<std::uint32_t> process_tree(std::uint32_t root) {
    std::set<std::uint32_t> tree{root};
    const auto table = platform::process_snapshot();
    if (!table) return tree;
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, info] : *table) {
            if (pid != 1 && tree.count(info.parent) != 0 && tree.insert(pid).second) grew = true;
        }
    }
    return tree;
}

#ifndef _WIN32
std::map<std::uint32_t, std::vector<std::string>> processes_naming_home(
    const std::filesystem::path& home) {
    std::map<std::uint32_t, std::vector<std::string>> found;
    const std::string wanted = "MIVO_HOME=" + home.string() + '\0';
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return found;
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const unsigned long id = std::strtoul(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || id == 0) continue;
        const auto pid = static_cast<std::uint32_t>(id);
        if (pid == platform::current_pid() || !platform::process_alive(pid)) continue;
        const std::string base = std::string("/proc/") + e->d_name;
        const std::string env = '\0' + proc_file_text(base + "/environ") + '\0';
        if (env.find('\0' + wanted) == std::string::npos) continue;
        found[pid] = proc_command_line(pid);
    }
    ::closedir(dir);
    return found;
}

std::string command_line_text(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}
#endif

ProcessReaper::ProcessReaper(std::filesystem::path home) : home_(std::move(home)) {
#ifndef _WIN32
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
}

ProcessReaper::~ProcessReaper() {
    const auto leaks = end_all();
    for (const auto& [pid, what] : leaks) {
        ADD_FAILURE() << "process " << pid << " (" << what << ") was left running";
    }
}

void ProcessReaper::track(std::uint32_t pid) {
#ifdef _WIN32
    if (pid == 0 || pid == platform::current_pid()) return;
    const ULONGLONG started = creation_time(pid);
    // Gone already, or older than this test's own process, so not the test's: the pid was
    // taken over before it was tracked.
    if (started == 0 || started < creation_time(GetCurrentProcess())) return;
    started_.emplace(pid, started);
#else
    pids_.insert(pid);
#endif
}

std::vector<std::pair<std::uint32_t, std::string>> ProcessReaper::end_all() {
#ifndef _WIN32
    for (const auto pid : pids_) {
        if (!platform::process_alive(pid)) continue;
        // The whole tree is held still before any of it is ended: a wrapper killed alone leaves
        // its inner listener running, and one that is still running can start a new inner
        // listener after its children were listed; the leak check would blame either on the test.
        // A stop is delivered later than kill() returns: a member still running may be inside a
        // start at that moment, so the tree is listed again only once every member stands still.
        std::set<std::uint32_t> held;
        for (bool grew = true; grew;) {
            grew = false;
            for (const auto member : process_tree(pid)) {
                if (member == platform::current_pid() || !held.insert(member).second) continue;
                if (member <= 0x7fffffffu) ::kill(static_cast<pid_t>(member), SIGSTOP);
                grew = true;
            }
            for (const auto member : held) wait_until_still(member);
        }
        end_one(pid);
        for (const auto member : held)
            if (member != pid) end_one(member);
    }
#else
    for (const auto& [pid, started] : started_) end_one(pid, started);
    started_.clear();
#endif
    pids_.clear();
    std::vector<std::pair<std::uint32_t, std::string>> leaks;
#ifndef _WIN32
    // Detached children take a moment to be re-parented and to show their environment.
    // Its command line says which part of the test let it go.
    for (const auto& [pid, words] : processes_naming_home(home_)) {
        leaks.emplace_back(pid, command_line_text(words));
        end_one(pid);
    }
    // Orphans re-parented to us that ended meanwhile.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
#endif
    return leaks;
}

}  // namespace zarn::testing
