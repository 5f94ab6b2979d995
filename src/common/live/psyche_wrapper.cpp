#include "common/live/psyche_wrapper.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "common/home/handoff.h"
#include "common/home/id_validate.h"
#include "common/home/zarnery.h"
#include "common/live/wrapper_pid_file.h"
#include "common/process/spawn.h"
#include "common/session/perch_discovery.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace zarn {

ProcessPort system_process_port() {
    ProcessPort port;
    port.spawn_detached = [](const std::filesystem::path& exe, const std::vector<std::string>& args,
                             const EnvPairs& env) {
        return spawn_detached_no_inherit(exe, args, env);
    };
    port.end_tree = [](std::uint32_t pid, std::optional<std::uint64_t> started) {
        // In order, so the wrapper's inner listener unregisters and its client call is not cut
        // off mid-write when a polite request suffices; what ignores it is forced down.
        return platform::end_tree_ordered(pid, WRAPPER_STOP_GRACE, started) !=
               platform::EndOutcome::Refused;
    };
    port.alive = [](std::uint32_t pid) { return platform::process_alive(pid); };
    port.is_own_launch = [](std::uint32_t pid, const std::vector<std::string>& leading,
                            const std::filesystem::path& record) {
        const auto name = platform::process_exe_name(pid);
        const auto own = platform::current_exe().filename();
        if (!name || *name != platform::path_to_utf8(own)) return false;
        return platform::process_launched_as(pid, leading, record);
    };
    port.own_exe = [] { return platform::current_exe(); };
    return port;
}

std::vector<std::string> psyche_wrapper_args(const std::string& self_id, std::uint64_t period,
                                             std::uint32_t generation,
                                             const std::string& session_name) {
    return {PSYCHE_WRAPPER_COMMAND,     "--",        self_id, std::to_string(period),
            std::to_string(generation), session_name};
}

std::string psyche_session_name(const std::string& self_id, std::uint32_t generation, int hour,
                                int minute) {
    char clock[8];
    std::snprintf(clock, sizeof clock, "%02d-%02d", hour, minute);
    return self_id + std::string(PSYCHE_SUFFIX) + "-" + std::to_string(generation) + "-" + clock;
}

EnvPairs psyche_wrapper_env(const EnvPairs& caller) {
    EnvPairs env;
    for (const auto& [name, value] : caller) {
        if (env_key_eq(name, WRAPPER_HANDOFF_ENV) || env_key_eq(name, "ZARN_SESSION_ID")) continue;
        env.emplace_back(name, value);
    }
    return env;
}

std::optional<std::uint32_t> running_wrapper(const std::string& self_id, const ProcessPort& port) {
    const auto recorded = read_wrapper_pid(self_id);
    if (recorded.state != PidFileState::Pid) return std::nullopt;
    // The leading words are the builder's own, so a wrapper of another agent never matches.
    const std::vector<std::string> leading{PSYCHE_WRAPPER_COMMAND, "--", self_id};
    if (!port.is_own_launch(recorded.pid, leading, psyche_wrapper_pid_file(self_id))) {
        return std::nullopt;
    }
    // Another process on the pid, even one launched alike, started at another time: the file
    // is stale and no wrapper of this agent runs.
    if (const auto started = recorded_wrapper_start(self_id, recorded.pid);
        started && port.start_time(recorded.pid) != started) {
        return std::nullopt;
    }
    return recorded.pid;
}

bool wrapper_running(const std::string& self_id, const ProcessPort& port) {
    return running_wrapper(self_id, port).has_value();
}

bool await_named_wrapper(const std::string& self_id, std::uint32_t pid, const ProcessPort& port,
                         std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (running_wrapper(self_id, port) == pid) return true;
        if (!port.alive(pid) || std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

WrapperLaunch launch_named_wrapper(const std::string& self_id, const std::filesystem::path& exe,
                                   const std::vector<std::string>& args, const EnvPairs& env,
                                   const ProcessPort& port, const platform::FileLock&) {
    WrapperLaunch out;
    auto spawned = port.spawn_detached(exe, args, env);
    if (!spawned) {
        out.status = LaunchStatus::SpawnFailed;
        out.detail = spawned.error().message;
        return out;
    }
    out.pid = *spawned;
    if (auto written = write_wrapper_pid(self_id, *spawned); !written) {
        out.status = LaunchStatus::NameFailed;
        out.detail = written.error().message;
        return out;
    }
    // One that ends before it shows is left to the next look too.
    out.status =
        await_named_wrapper(self_id, *spawned, port) ? LaunchStatus::Shown : LaunchStatus::Unseen;
    return out;
}

namespace {

// The named wrapper, or nothing. A process can be the one the pid file names and still not show
// its launch for a moment: inside exec, before its command line can be read, or on its way out,
// once it no longer can (both windows grow long on a loaded machine). While the side file's
// start time still vouches for it, the stop waits for it to show or to end, rather than call a
// wrapper that still runs stopped.
std::optional<std::uint32_t> settled_wrapper(const std::string& self_id, const ProcessPort& port) {
    if (auto pid = running_wrapper(self_id, port)) return pid;
    const auto recorded = read_wrapper_pid(self_id);
    if (recorded.state != PidFileState::Pid || !port.alive(recorded.pid)) return std::nullopt;
    const auto started = recorded_wrapper_start(self_id, recorded.pid);
    if (!started || port.start_time(recorded.pid) != started) return std::nullopt;
    if (await_named_wrapper(self_id, recorded.pid, port, port.stop_wait)) return recorded.pid;
    return std::nullopt;
}

}  // namespace

PsycheStopped stop_psyche(const std::string& self_id, const ProcessPort& port) {
    // Looked for before `ready` goes: a wrapper that finds it gone ends by itself and takes its
    // pid file along, and a stop that looked only after that would call the wrapper it ended
    // one that never ran. The start time the look accepted is handed on, so that a process that
    // took the pid in between is never signalled; read now too, as that end removes it.
    const auto pid = settled_wrapper(self_id, port);
    const auto started = pid ? recorded_wrapper_start(self_id, *pid) : std::nullopt;
    const std::string psyche = self_id + std::string(PSYCHE_SUFFIX);
    std::error_code ec;
    std::filesystem::remove(ready_file(psyche), ec);

    PsycheStop outcome = PsycheStop::NotRunning;
    if (pid) {
        port.end_tree(*pid, started);
        const auto until = std::chrono::steady_clock::now() + port.stop_wait;
        while (port.alive(*pid) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(port.stop_step);
        }
        outcome = port.alive(*pid) ? PsycheStop::StillRunning : PsycheStop::Stopped;
    }
    soft_stop_perch(perch_dir(psyche));
    if (pid && outcome == PsycheStop::Stopped) remove_wrapper_pid_if(self_id, *pid);
    return {outcome, pid};
}

SlotCheck take_wrapper_slot(const std::string& self_id, std::uint32_t own_pid,
                            const ProcessPort& port, std::chrono::milliseconds wait) {
    SlotCheck out;
    auto lock = lock_wrapper_slot(self_id, wait);
    if (!lock) {
        out.slot = WrapperSlot::LockFailed;
        out.detail = lock.error().message;
        return out;
    }
    const auto recorded = read_wrapper_pid(self_id);
    if (recorded.state == PidFileState::Pid && recorded.pid == own_pid) return out;
    if (const auto running = running_wrapper(self_id, port)) {
        out.slot = WrapperSlot::Taken;
        out.other = *running;
        return out;
    }
    if (auto w = write_wrapper_pid(self_id, own_pid); !w) {
        out.slot = WrapperSlot::ClaimFailed;
        out.detail = w.error().message;
        return out;
    }
    out.slot = WrapperSlot::Claimed;
    return out;
}

}  // namespace zarn
