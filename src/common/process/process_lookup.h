#pragma once
// Which Claude Code process the caller runs under, and whether a process id is alive.

#include <cstdint>
#include <map>
#include <optional>

#include "platform/process.h"

namespace zarn {

// The nearest of the caller's first ten ancestors whose name, lower-cased, begins with
// "claude"; else the caller's direct parent (never pid 1 on POSIX, where orphans end up under
// init); unset when the caller is not in the snapshot or no snapshot can be taken.
std::optional<std::uint32_t> get_parent_pid();

// While one lives, get_parent_pid on this thread walks the process table once and answers every
// later call from that walk: for a short run that asks several times. Long-lived processes must
// not hold one, as their ancestry changes when a parent exits.
class ParentPidMemo {
  public:
    ParentPidMemo();
    ~ParentPidMemo();
    ParentPidMemo(const ParentPidMemo&) = delete;
    ParentPidMemo& operator=(const ParentPidMemo&) = delete;

  private:
    ParentPidMemo* outer_;
};

// The same walk over a given snapshot, starting from `self` (the caller's own name is never
// looked at). `init_pid` is a pid that never serves as the fallback (0 for none).
std::optional<std::uint32_t> find_claude_ancestor(
    const std::map<std::uint32_t, platform::ProcessInfo>& table, std::uint32_t self,
    std::uint32_t init_pid);

// Whether `pid` currently names a live process (a zombie counts as ended; pid 0 never lives).
bool is_process_alive(std::uint32_t pid);

}  // namespace zarn
