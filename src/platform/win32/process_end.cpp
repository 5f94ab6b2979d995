// The guarded ending: a recorded pid is ended only while it is still this tool's process, and a
// tree is ended root first, then its descendants, looked for again until none is left.
#include "platform/process.h"

#include <windows.h>

#include <map>
#include <optional>
#include <vector>

#include "platform/trace.h"
#include "platform/win32/process_table.h"
#include "platform/win32/unique_handle.h"

namespace zarn::platform {

using win::OwnedHandle;

namespace {

bool refuse(std::uint32_t pid, const std::string& why) {
    trace::line("[END] not ending process " + std::to_string(pid) + ": " + why);
    return false;
}

std::optional<ULONGLONG> creation_time_of(HANDLE h) {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(h, &created, &exited, &kernel, &user)) return std::nullopt;
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// How long one ended member may take to be gone before the next look for its children.
constexpr DWORD MEMBER_GONE_WAIT_MS = 5000;
// Looks after the first: each finds only what the members just ended started in their last
// moment, so more than a few means a member that could not be ended keeps starting children.
constexpr int MAX_LOOKS = 8;

// Ends every descendant of the (already ended) root. Windows ends no child with its parent, and a
// process can start a child up to the moment it ends, so one snapshot taken before the end may
// miss the newest: the table is read again after each round of ends, until a round finds nobody
// new. Each member stays open while the search goes on, so its pid is not handed to another
// process meanwhile; a process counts as a child only when it started after its parent (Windows
// keeps a parent id after the parent has ended, and ids get reused).
void end_descendants(DWORD root, ULONGLONG root_created) {
    const DWORD self = GetCurrentProcessId();
    std::map<DWORD, ULONGLONG> members{{root, root_created}};
    std::vector<OwnedHandle> held;
    for (int look = 0; look <= MAX_LOOKS; ++look) {
        const auto table = process_snapshot();
        if (!table) return;
        std::vector<HANDLE> ended;
        for (bool grew = true; grew;) {
            grew = false;
            for (const auto& [child, info] : *table) {
                const auto parent = members.find(info.parent);
                if (parent == members.end() || members.count(child) != 0) continue;
                OwnedHandle h(
                    OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE,
                                FALSE, child));
                if (!h.valid()) continue;
                const auto created = creation_time_of(h.get());
                if (!created || *created < parent->second) continue;
                members.emplace(child, *created);
                grew = true;
                // The caller itself may sit in the tree: it is passed over, its children are not.
                if (child == self) continue;
                TerminateProcess(h.get(), 1);
                ended.push_back(h.get());
                held.push_back(std::move(h));
            }
        }
        if (ended.empty()) return;
        // An end takes effect a moment later; a child started meanwhile shows in the next table.
        for (HANDLE h : ended) WaitForSingleObject(h, MEMBER_GONE_WAIT_MS);
    }
}

}  // namespace

bool end_process_guarded(std::uint32_t pid, EndScope scope) {
    const DWORD self = GetCurrentProcessId();
    if (pid == 0) return refuse(pid, "pid 0");
    if (pid == self) return refuse(pid, "the caller itself");
    if (pid == own_parent_pid()) return refuse(pid, "the caller's parent");
    if (!runs_this_tool(pid)) return refuse(pid, "not a zarn process");

    // The root is ended first and held open: ended, it starts no more children, and its pid
    // stays its own while they are looked for.
    OwnedHandle root(OpenProcess(
        PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
    if (!root.valid()) return refuse(pid, "cannot be opened");
    const auto root_created = creation_time_of(root.get());
    if (!TerminateProcess(root.get(), 1)) return refuse(pid, "TerminateProcess failed");
    if (scope == EndScope::Tree && root_created) {
        WaitForSingleObject(root.get(), MEMBER_GONE_WAIT_MS);
        end_descendants(pid, *root_created);
    }
    return true;
}

EndOutcome end_tree_ordered(std::uint32_t pid, std::chrono::milliseconds,
                            std::optional<std::uint64_t> started) {
    // No pid is handed to another process while a handle to it is open: held through the end,
    // the process whose start time was compared is the one ended.
    OwnedHandle held;
    if (started) {
        held = OwnedHandle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        if (!held.valid() || creation_time_of(held.get()) != *started) {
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
    OwnedHandle h(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h.valid()) return refused("cannot be opened");
    if (creation_time_of(h.get()) != *started) {
        return refused("started at another time than the process meant");
    }
    if (!TerminateProcess(h.get(), 1)) return refused("TerminateProcess failed");
    return EndOutcome::Killed;
}

}  // namespace zarn::platform
