#include "support/process_reaper.h"

#include <gtest/gtest.h>

#include <chrono>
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

}  // namespace

ProcessReaper::ProcessReaper(std::filesystem::path home) : home_(std::move(home)) {
#ifndef _WIN32
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
}

ProcessReaper::~ProcessReaper() {
    const auto leaks = end_all();
    for (const auto pid : leaks) ADD_FAILURE() << "process " << pid << " was left running";
}

void ProcessReaper::track(std::uint32_t pid) { pids_.insert(pid); }

std::vector<std::uint32_t> ProcessReaper::end_all() {
    for (const auto pid : pids_) end_one(pid);
    pids_.clear();
    std::vector<std::uint32_t> leaks;
#ifndef _WIN32
    // Detached children take a moment to be re-parented and to show their environment.
    for (const auto pid : naming_home(home_)) {
        leaks.push_back(pid);
        end_one(pid);
    }
    // Orphans re-parented to us that ended meanwhile.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
#endif
    return leaks;
}

}  // namespace zarn::testing
