#pragma once
// The wrapper's turn-by-turn question whether Self is still there, asked over only what the
// question reads of the wrapper: the ids, the program the forced echo commune runs, the ports it
// goes through and the log.

#include <filesystem>
#include <string>

#include "live/wrapper/ports.h"

namespace zarn {

// Borrowed from the wrapper for one question; it outlives none of its members.
struct OrphanWatch {
    const std::string& self_id;
    const std::string& psyche_id;
    // The program the forced echo commune runs: the wrapper's own executable.
    const std::filesystem::path& exe;
    WrapperProcesses& processes;
    WrapperMessaging& messaging;
    WrapperClock& clock;
    WrapperLog log;
};

// True when Self is gone and stayed gone through ORPHAN_GRACE. On the way it starts the forced
// echo commune for Self's last session and tells the psyche's perch that Self signed off.
bool check_orphan(const OrphanWatch& watch);

}  // namespace zarn
