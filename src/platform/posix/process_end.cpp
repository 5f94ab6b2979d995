// The guarded ending: a recorded pid is ended only while it is still this tool's process, and a
// tree is ended from one snapshot of the root's descendants.
#include "platform/process.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <set>
#include <thread>

#include "platform/posix/process_table.h"
#include "platform/trace.h"

namespace zarn::platform {
namespace {

bool refuse(std::uint32_t pid, const std::string& why) {
    trace::line("[END] not ending process " + std::to_string(pid) + ": " + why);
    return false;
}
}  // namespace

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
    for (auto stat = procfs::read_stat(pid); stat && stat->state != 'T' && stat->state != 'Z' &&
                                             std::chrono::steady_clock::now() < freeze_until;
         stat = procfs::read_stat(pid)) {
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
        if (fd_ >= 0) ::close(fd_);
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
}  // namespace zarn::platform
