// The guarded ending: a recorded pid is ended only while it is still this tool's process, and a
// tree is ended from one snapshot of the root's descendants, read once the root is gone.
#include "platform/process.h"

#include <windows.h>

#include <set>

#include "platform/trace.h"
#include "platform/win32/process_table.h"
#include "platform/win32/unique_handle.h"

namespace zarn::platform {

using win::creation_time;
using win::OwnedHandle;

namespace {

bool refuse(std::uint32_t pid, const std::string& why) {
    trace::line("[END] not ending process " + std::to_string(pid) + ": " + why);
    return false;
}

bool terminate(DWORD pid) {
    OwnedHandle h(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    return h.valid() && TerminateProcess(h.get(), 1);
}

}  // namespace

bool end_process_guarded(std::uint32_t pid, EndScope scope) {
    const DWORD self = GetCurrentProcessId();
    if (pid == 0) return refuse(pid, "pid 0");
    if (pid == self) return refuse(pid, "the caller itself");
    if (pid == own_parent_pid()) return refuse(pid, "the caller's parent");
    if (!runs_this_tool(pid)) return refuse(pid, "not a zarn process");

    // Held through the end, so that the root's pid stays its own while its children are looked
    // for by it.
    OwnedHandle root(OpenProcess(
        PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
    if (!root.valid()) return refuse(pid, "cannot be opened");
    const auto root_created = creation_time(root.get());
    if (!TerminateProcess(root.get(), 1)) return refuse(pid, "TerminateProcess failed");
    if (scope != EndScope::Tree) return true;
    // The tree is read once the root is gone: a child it was starting at the moment of its end
    // (a client call, created suspended until its job holds it) shows in the table then, and it
    // can start none after the look. A table read before the end missed such a child, which ran
    // on with nobody to end it.
    WaitForSingleObject(root.get(), 5000);
    std::vector<DWORD> descendants;
    if (auto table = process_snapshot()) {
        // Windows keeps a process's parent id after the parent has ended, and ids get reused: a
        // process counts as a child only when it started after its parent.
        std::set<DWORD> seen{pid};
        std::vector<std::pair<DWORD, std::optional<ULONGLONG>>> frontier{{pid, root_created}};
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
    for (const DWORD child : descendants) terminate(child);
    return true;
}

EndOutcome end_tree_ordered(std::uint32_t pid, std::chrono::milliseconds,
                            std::optional<std::uint64_t> started) {
    // No pid is handed to another process while a handle to it is open: held through the end,
    // the process whose start time was compared is the one ended.
    OwnedHandle held;
    if (started) {
        held = OwnedHandle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        if (!held.valid() || creation_time(held.get()) != *started) {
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
    if (creation_time(h.get()) != *started) {
        return refused("started at another time than the process meant");
    }
    if (!TerminateProcess(h.get(), 1)) return refused("TerminateProcess failed");
    return EndOutcome::Killed;
}

}  // namespace zarn::platform
