/*
 * Supplies the production side of the wrapper's ports. Four small classes forward each interface
 * call to the library function that does the work: the client run, process spawning and lookup,
 * the steady clock and message delivery. `production_wrapper_ports` builds one of each behind
 * shared pointers and also fills the function hooks for the orphan check, hand-over, echo-commune
 * cadence and pulse-period choice. WrapperState reaches all of these only through WrapperPorts.
 */
#include <thread>

#include "common/home/handoff.h"
#include "common/home/zarnery.h"
#include "common/live/psyche_context.h"
#include "common/live/psyche_git.h"
#include "common/messaging/deliver.h"
#include "common/process/process_lookup.h"
#include "live/wrapper/echo_cadence.h"
#include "live/wrapper/handover.h"
#include "live/wrapper/orphan_check.h"
#include "live/wrapper/passive_context.h"
#include "live/wrapper/state.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace zarn {

namespace {

class ProductionClient final : public WrapperClient {
  public:
    // Every client run is bounded by `client_time_limit()`.
    ClientRun run(const ClientCall& call) override { return run_client(call, client_time_limit()); }
    std::string passive_context(const std::string& self_id) override {
        return compose_passive_context(self_id);
    }
    void version_memory(const std::string& self_id, std::uint32_t gen) override {
        git_version_psyche_dir(self_id, gen);
    }
};

class ProductionProcesses final : public WrapperProcesses {
  public:
    Result<CapturedOutput> capture(const WrapperExe& exe, const WrapperArgs& args,
                                   const EnvPairs& env) override {
        return spawn_capture_no_inherit(exe, args, env);
    }
    Result<std::uint32_t> spawn_detached(const WrapperExe& exe, const WrapperArgs& args,
                                         const EnvPairs& env) override {
        return spawn_detached_no_inherit(exe, args, env);
    }
    EnvPairs environment() override { return platform::env_all(); }
    std::optional<WrapperExe> handoff_target(
        const std::function<void(const std::string&)>& log) override {
        // Each candidate that `handoff_available` passes over is logged with its path and reason.
        return handoff_available([&log](const std::filesystem::path& exe, const std::string& why) {
            log("HANDOFF wrapper: skipping " + platform::path_to_utf8(exe) + ": " + why);
        });
    }
    void exit_process(int code) override {
        // std::_Exit skips destructors and atexit handlers, so the C output streams are flushed
        // first.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    bool process_alive(std::uint32_t pid) override { return is_process_alive(pid); }
    DispatchOutcome orphan_fire(const WrapperExe& exe, const WrapperArgs& args) override {
        return dispatch_orphan_fire(exe, args);
    }
};

class ProductionClock final : public WrapperClock {
  public:
    // This is the monotonic clock, so instants from it are unaffected by wall-clock changes;
    // `lifecycle` converts them to Unix seconds for a hand-over.
    std::chrono::steady_clock::time_point now() override {
        return std::chrono::steady_clock::now();
    }
    void sleep(std::chrono::milliseconds duration) override {
        // The orphan grace period waits here.
        std::this_thread::sleep_for(duration);
    }
};

class ProductionMessaging final : public WrapperMessaging {
  public:
    void deliver(std::string_view to, std::string_view from, std::string_view body) override {
        deliver_body(to, from, body);
    }
    void fold_pending(const std::filesystem::path& base, const std::string& self_id) override {
        std::string folded;
        append_pending_sections(folded, base, self_id);
    }
    ControlVerdict decide_control(std::string_view message, std::string_view self_id) override {
        return zarn::decide_control(message, self_id);
    }
    std::string compose_commune_payload(std::string_view timestamp,
                                        std::string_view body) override {
        return zarn::compose_commune_payload(timestamp, body);
    }
};

}  // namespace

std::shared_ptr<WrapperClient> production_wrapper_client() {
    return std::make_shared<ProductionClient>();
}
std::shared_ptr<WrapperProcesses> production_wrapper_processes() {
    return std::make_shared<ProductionProcesses>();
}
std::shared_ptr<WrapperClock> production_wrapper_clock() {
    return std::make_shared<ProductionClock>();
}
std::shared_ptr<WrapperMessaging> production_wrapper_messaging() {
    return std::make_shared<ProductionMessaging>();
}

// The hooks are lambdas over free functions, so any of them can be replaced in a WrapperPorts
// without touching the four classes.
WrapperPorts production_wrapper_ports() {
    WrapperPorts p;
    p.client = production_wrapper_client();
    p.processes = production_wrapper_processes();
    p.clock = production_wrapper_clock();
    p.messaging = production_wrapper_messaging();
    p.check_orphan = [](const OrphanWatch& watch) { return check_orphan(watch); };
    p.perform_wrapper_handoff = [](const WrapperHandoff& from, const WrapperExe& target) {
        perform_wrapper_handoff(from, target);
    };
    p.fire_echo_commune_if_due = [](const CadenceTurn& turn) {
        // The cadence alone gets wall-clock time, while the turns elsewhere measure ages on the
        // steady clock.
        fire_echo_commune_if_due(turn, std::chrono::system_clock::now());
    };
    p.select_pulse_period = [](std::optional<std::uint64_t>& next_pulse_override,
                               std::uint64_t period) {
        return select_pulse_period(next_pulse_override, period);
    };
    return p;
}

}  // namespace zarn
