// `live stop`, `live list` and `live list-psyches`: ending a live agent's Psyche, and the
// listings of live agents and of their psyche perches.

#include <cstdio>
#include <string>
#include <vector>

#include "cli/runner_decls.h"
#include "common/home/id_validate.h"
#include "common/live/agent_upkeep.h"
#include "common/live/psyche_wrapper.h"
#include "common/live/wrapper_pid_file.h"
#include "common/session/list_filter.h"
#include "common/session/perch_common.h"
#include "common/session/project_history.h"
#include "live/finish_output.h"
#include "live/live_stop_list.h"
#include "live/own_agent.h"
#include "platform/clock.h"

namespace zarn {
namespace {

// Prints a report's lines and gives its exit code.
int print_stop_report(const PsycheStopReport& report) {
    std::fputs(report.out.c_str(), stdout);
    std::fputs(report.err.c_str(), stderr);
    return report.code;
}

std::string wrapper_text(const std::string& self_id, const ProcessPort& port, const char* name) {
    if (auto pid = running_wrapper(self_id, port)) {
        return std::string(name) + "=running pid=" + std::to_string(*pid);
    }
    return std::string(name) + "=stopped";
}

int print_list(const std::vector<std::string>& lines, const char* when_empty) {
    if (lines.empty()) std::printf("%s\n", when_empty);
    for (const auto& line : lines) std::printf("%s\n", line.c_str());
    return finish_output(0);
}

// The report of one agent's stop, from what the stop did and the wrapper its one look found.
PsycheStopReport psyche_stop_report(const std::string& id, const PsycheStopped& stopped) {
    PsycheStopReport report;
    switch (stopped.outcome) {
        case PsycheStop::NotRunning:
            // A stopped agent is what the caller asked for.
            report.out = "NOT_RUNNING: " + id + "\n";
            break;
        case PsycheStop::Stopped:
            report.out = "STOPPED: " + id;
            if (stopped.pid) report.out += " pid=" + std::to_string(*stopped.pid);
            report.out += "\n";
            break;
        case PsycheStop::StillRunning:
            report.code = 1;
            report.err = "STOP_FAILED: the wrapper of " + id + " (pid " +
                         std::to_string(stopped.pid.value_or(0)) + ") is still running\n";
            break;
    }
    return report;
}

}  // namespace

// Self's perch stays: Self's session ends it (`live signoff`), and with it in place `reboot`
// can bring Psyche back.
PsycheStopReport stop_agent_psyche(const std::string& id, const ProcessPort& port) {
    // A start running at the same moment waits, then finds the stopped agent, not the wrapper
    // this stop is ending.
    auto slot = lock_wrapper_slot(id);
    if (!slot) return {1, "", "LOCK_FAILED: " + slot.error().message + "\n"};
    return psyche_stop_report(id, stop_psyche(id, port));
}

int run_live_stop(const cli::live::Stop& args) {
    if (args.id && args.all) {
        std::fputs("live stop takes an id or --all, not both\n", stderr);
        return 64;
    }
    const ProcessPort port = system_process_port();
    if (!args.all) {
        const auto id = agent_or_own(args.id);
        if (!id) return 1;
        // Looked at before the lock: taking it would leave a lock file behind for good for
        // every mistyped name. A name that is no agent has no wrapper to end, and is a mistake
        // the caller should hear about.
        if (!live_agent_known(*id)) {
            std::printf("NOT_RUNNING: %s\n", id->c_str());
            return finish_output(1);
        }
        return finish_output(print_stop_report(stop_agent_psyche(*id, port)));
    }
    const auto ids = live_agents_to_stop();
    if (ids.empty()) std::printf("No live agents to stop.\n");
    int rc = 0;
    // Every agent found here left a pid file or a psyche perch behind: none is a mistyped id.
    for (const auto& id : ids) rc |= print_stop_report(stop_agent_psyche(id, port));
    return finish_output(rc);
}

int run_live_list(const cli::live::List& args) {
    const ListMode mode = list_mode_from_flags(args.all, args.offline);
    std::vector<std::string> repo_names;
    if (args.here) repo_names = derive_current_repo_names();
    const ProcessPort port = system_process_port();
    const std::int64_t now = now_unix();
    std::vector<std::string> lines;
    for (const auto& [id, info] : sorted_perches()) {
        // Folder names are only known to be safe path components; the pid file needs an id.
        if (info.state != PerchState::Live || !is_valid_agent_id(id)) continue;
        const bool online = is_perch_online(id);
        if (!list_mode_shows(mode, online)) continue;
        if (args.here && !perch_has_any_repo_history(id, repo_names)) continue;
        lines.push_back(describe_perch(id, info, online, now) + "  " +
                        wrapper_text(id, port, "psyche"));
    }
    return print_list(lines, "No live agents.");
}

int run_live_list_psyches(const cli::live::ListPsyches&) {
    const ProcessPort port = system_process_port();
    const std::int64_t now = now_unix();
    std::vector<std::string> lines;
    for (const auto& [id, info] : sorted_perches()) {
        if (info.state != PerchState::Psyche || !is_psyche_id(id)) continue;
        const std::string self_id = id.substr(0, id.size() - PSYCHE_SUFFIX.size());
        lines.push_back(describe_perch(id, info, is_perch_online(id), now) + "  " +
                        wrapper_text(self_id, port, "wrapper"));
    }
    return print_list(lines, "No psyche perches.");
}

}  // namespace zarn
