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
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#endif

namespace zarn::testing {
namespace {

void end_one(std::uint32_t pid) {
    if (pid == 0 || pid == platform::current_pid()) return;
#ifdef _WIN32
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (h == nullptr) return;
    TerminateProcess(h, 1);
    WaitForSingleObject(h, 5000);
    CloseHandle(h);
#else
    if (pid > 0x7fffffffu) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // Our own child (or a re-parented orphan, we being its subreaper) is reaped here; another
    // process's child is reaped by its parent, and we only wait until it is gone.
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) != 0) break;
        if (!platform::process_alive(pid)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
#endif
}

#ifndef _WIN32
// Processes whose environment sets MIVO_HOME to `home`.
std::vector<std::uint32_t> naming_home(const std::filesystem::path& home) {
    std::vector<std::uint32_t> found;
    const std::string wanted = "MIVO_HOME=" + home.string();
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return found;
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const unsigned long id = std::strtoul(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || id == 0) continue;
        const auto pid = static_cast<std::uint32_t>(id);
        if (pid == platform::current_pid() || !platform::process_alive(pid)) continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/environ", std::ios::binary);
        const std::string env((std::istreambuf_iterator<char>(in)), {});
        std::size_t start = 0;
        while (start < env.size()) {
            std::size_t stop = env.find('\0', start);
            if (stop == std::string::npos) stop = env.size();
            if (env.compare(start, stop - start, wanted) == 0) {
                found.push_back(pid);
                break;
            }
            start = stop + 1;
        }
    }
    ::closedir(dir);
    return found;
}
#endif

#ifndef _WIN32
// The tracked process's descendants, read before it is ended: a wrapper killed alone leaves
// its inner listener running, which the leak check would then blame on the test.
std::vector<std::uint32_t> descendants(std::uint32_t root) {
    std::vector<std::uint32_t> found;
    const auto table = platform::process_snapshot();
    if (!table) return found;
    std::set<std::uint32_t> seen{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, info] : *table) {
            if (seen.count(info.parent) != 0 && pid != 1 && seen.insert(pid).second) {
                found.push_back(pid);
                grew = true;
            }
        }
    }
    return found;
}
#endif

}  // namespace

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

void ProcessReaper::track(std::uint32_t pid) { pids_.insert(pid); }

std::vector<std::pair<std::uint32_t, std::string>> ProcessReaper::end_all() {
    for (const auto pid : pids_) {
#ifndef _WIN32
        if (!platform::process_alive(pid)) continue;
        const auto below = descendants(pid);
        end_one(pid);
        for (const auto child : below) end_one(child);
#else
        end_one(pid);
#endif
    }
    pids_.clear();
    std::vector<std::pair<std::uint32_t, std::string>> leaks;
#ifndef _WIN32
    // Detached children take a moment to be re-parented and to show their environment.
    for (const auto pid : naming_home(home_)) {
        // Its command line says which part of the test let it go.
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        std::string what((std::istreambuf_iterator<char>(in)), {});
        for (char& c : what) c = c == '\0' ? ' ' : c;
        leaks.emplace_back(pid, what);
        end_one(pid);
    }
    // Orphans re-parented to us that ended meanwhile.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
#endif
    return leaks;
}

}  // namespace zarn::testing
