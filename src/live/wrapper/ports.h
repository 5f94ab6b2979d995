#pragma once
// What the wrapper reaches outside itself, in four small interfaces: the client, processes, the
// clock, and messaging. The production forms touch the real world; tests hand in scripted ones,
// so a scripted run ends in milliseconds. Nothing here knows the wrapper's state.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/live/claude_client.h"
#include "common/process/spawn.h"
#include "live/wrapper/control_arms.h"
#include "live/wrapper/orphan.h"
#include "util/result.h"

namespace zarn {

using WrapperExe = std::filesystem::path;
using WrapperArgs = std::vector<std::string>;
// One line for the wrapper's log.
using WrapperLog = std::function<void(const std::string& line)>;

// Psyche's client and what goes with a call.
class WrapperClient {
  public:
    virtual ~WrapperClient() = default;
    // One client call.
    virtual ClientRun run(const ClientCall& call) = 0;
    // The passive-context block appended to every client input.
    virtual std::string passive_context(const std::string& self_id) = 0;
    // Commits Psyche's memory after a fresh session.
    virtual void version_memory(const std::string& self_id, std::uint32_t gen) = 0;
};

// Children, the wrapper's own process and the processes it watches.
class WrapperProcesses {
  public:
    virtual ~WrapperProcesses() = default;
    // The inner poll: runs a child to its end with both outputs captured.
    virtual Result<CapturedOutput> capture(const WrapperExe& exe, const WrapperArgs& args,
                                           const EnvPairs& env) = 0;
    virtual Result<std::uint32_t> spawn_detached(const WrapperExe& exe, const WrapperArgs& args,
                                                 const EnvPairs& env) = 0;
    // The wrapper's own environment.
    virtual EnvPairs environment() = 0;
    // The newer installed executable to hand over to; each candidate passed over is told to `log`.
    virtual std::optional<WrapperExe> handoff_target(
        const std::function<void(const std::string&)>& log) = 0;
    // Ends the process at once, skipping every clean-up (a successful hand-over).
    virtual void exit_process(int code) = 0;
    // Whether a recorded process still runs (Self's listener; its Claude process is judged by
    // its recorded start, recorded_client).
    virtual bool process_alive(std::uint32_t pid) = 0;
    // The echo commune run to its end when Self is gone.
    virtual DispatchOutcome orphan_fire(const WrapperExe& exe, const WrapperArgs& args) = 0;
};

class WrapperClock {
  public:
    virtual ~WrapperClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// Deliveries and the control messages that arrive through them.
class WrapperMessaging {
  public:
    virtual ~WrapperMessaging() = default;
    virtual void deliver(std::string_view to, std::string_view from, std::string_view body) = 0;
    // Folds a signoff drop whose final run failed into `<id>.md`, deleting the drop file.
    virtual void fold_pending(const std::filesystem::path& base, const std::string& self_id) = 0;
    // Which control arm takes a message, if any (see control_arms.h).
    virtual ControlVerdict decide_control(std::string_view message, std::string_view self_id) = 0;
    virtual std::string compose_commune_payload(std::string_view timestamp,
                                                std::string_view body) = 0;
};

std::shared_ptr<WrapperClient> production_wrapper_client();
std::shared_ptr<WrapperProcesses> production_wrapper_processes();
std::shared_ptr<WrapperClock> production_wrapper_clock();
std::shared_ptr<WrapperMessaging> production_wrapper_messaging();

}  // namespace zarn
