#pragma once
// What `live stop` does for one agent, apart from the printing, so that its words can be
// checked against a scripted view of the processes.

#include <string>

#include "common/live/psyche_wrapper.h"

namespace zarn {

// The exit code and the lines (each ending in a line feed) for standard output and error.
struct PsycheStopReport {
    int code = 0;
    std::string out;
    std::string err;
};

// Stops the agent's Psyche under its wrapper lock (stop_psyche) and reports it, with the pid of
// the wrapper the stop's own look found. The caller has checked that `id` is a live agent, so
// the lock's file is made only for one.
PsycheStopReport stop_agent_psyche(const std::string& id, const ProcessPort& port);

}  // namespace zarn
