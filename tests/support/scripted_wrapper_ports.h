/*
 * Each script_* call wraps whatever one slot of a WrapperPorts held in a scripted object, puts
 * that object in the slot and hands the test a reference to it. The scripted object shares
 * ownership of the replaced one and keeps it as its fallback. Scripting the same slot twice
 * therefore stacks the two: a member left unset on the newer one falls to the older one's member,
 * and from there to the slot's first form. Every override checks its own member at the moment of
 * the call, so a test may set or clear members between calls.
 */
#pragma once
// Scripted forms of the wrapper's four interfaces. Each member a test sets answers for its call;
// a call left unscripted goes to the form the scripted one replaced, and with none there it throws
// std::bad_function_call, so a test notices an effect it did not expect.

#include <functional>
#include <memory>
#include <utility>

#include "live/wrapper/state.h"

namespace zarn::testing {

namespace detail {

// The reference stays valid only while the scripted object holds its fallback_. A slot that was
// empty when it was scripted leaves fallback_ null, and the throw here keeps that null from ever
// being dereferenced.
template <class Interface>
Interface& next(const std::shared_ptr<Interface>& fallback) {
    if (!fallback) throw std::bad_function_call();
    return *fallback;
}

}  // namespace detail

// The three members match the three overrides below one to one, and each member takes the same
// arguments as its override.
class ScriptedClient final : public WrapperClient {
  public:
    explicit ScriptedClient(std::shared_ptr<WrapperClient> fallback)
        : fallback_(std::move(fallback)) {}
    std::function<ClientRun(const ClientCall&)> on_run;
    std::function<std::string(const std::string&)> on_passive_context;
    std::function<void(const std::string&, std::uint32_t)> on_version_memory;

    ClientRun run(const ClientCall& call) override {
        // The scripted answer and the fallback's answer are each returned as they are; a run is
        // never answered by both.
        return on_run ? on_run(call) : detail::next(fallback_).run(call);
    }
    std::string passive_context(const std::string& self_id) override {
        return on_passive_context ? on_passive_context(self_id)
                                  : detail::next(fallback_).passive_context(self_id);
    }
    void version_memory(const std::string& self_id, std::uint32_t gen) override {
        // Both branches are void, so the conditional operator stands here as a statement and
        // nothing is returned.
        on_version_memory ? on_version_memory(self_id, gen)
                          : detail::next(fallback_).version_memory(self_id, gen);
    }

  private:
    // This shares ownership with whatever else held the replaced client, so that object lives at
    // least as long as this one.
    std::shared_ptr<WrapperClient> fallback_;
};

// Stands in for WrapperProcesses, so a test can answer captures, spawns, liveness checks and
// orphan fires without the fallback starting anything.
class ScriptedProcesses final : public WrapperProcesses {
  public:
    explicit ScriptedProcesses(std::shared_ptr<WrapperProcesses> fallback)
        : fallback_(std::move(fallback)) {}
    std::function<Result<CapturedOutput>(const WrapperExe&, const WrapperArgs&, const EnvPairs&)>
        on_capture;
    std::function<Result<std::uint32_t>(const WrapperExe&, const WrapperArgs&, const EnvPairs&)>
        on_spawn_detached;
    std::function<EnvPairs()> on_environment;
    // Takes no arguments: a scripted hand-over target never sees the log callback that
    // handoff_target receives, so a test that checks those log lines must leave this unset.
    std::function<std::optional<WrapperExe>()> on_handoff_target;
    // When this is set, exit_process returns to its caller once the function has run, unless the
    // function throws; the code under test then goes on past its exit.
    std::function<void(int)> on_exit_process;
    std::function<bool(std::uint32_t)> on_process_alive;
    std::function<DispatchOutcome(const WrapperExe&, const WrapperArgs&)> on_orphan_fire;

    Result<CapturedOutput> capture(const WrapperExe& exe, const WrapperArgs& args,
                                   const EnvPairs& env) override {
        return on_capture ? on_capture(exe, args, env)
                          : detail::next(fallback_).capture(exe, args, env);
    }
    Result<std::uint32_t> spawn_detached(const WrapperExe& exe, const WrapperArgs& args,
                                         const EnvPairs& env) override {
        return on_spawn_detached ? on_spawn_detached(exe, args, env)
                                 : detail::next(fallback_).spawn_detached(exe, args, env);
    }
    EnvPairs environment() override {
        return on_environment ? on_environment() : detail::next(fallback_).environment();
    }
    std::optional<WrapperExe> handoff_target(
        const std::function<void(const std::string&)>& log) override {
        // The log is passed to the fallback only; the scripted branch drops it.
        return on_handoff_target ? on_handoff_target()
                                 : detail::next(fallback_).handoff_target(log);
    }
    void exit_process(int code) override {
        on_exit_process ? on_exit_process(code) : detail::next(fallback_).exit_process(code);
    }
    bool process_alive(std::uint32_t pid) override {
        return on_process_alive ? on_process_alive(pid)
                                : detail::next(fallback_).process_alive(pid);
    }
    DispatchOutcome orphan_fire(const WrapperExe& exe, const WrapperArgs& args) override {
        return on_orphan_fire ? on_orphan_fire(exe, args)
                              : detail::next(fallback_).orphan_fire(exe, args);
    }

  private:
    std::shared_ptr<WrapperProcesses> fallback_;
};

// With both members set, neither now() nor sleep() reaches a real clock, so a scripted sleep can
// move a scripted now forward instead of waiting.
class ScriptedClock final : public WrapperClock {
  public:
    explicit ScriptedClock(std::shared_ptr<WrapperClock> fallback)
        : fallback_(std::move(fallback)) {}
    std::function<std::chrono::steady_clock::time_point()> on_now;
    std::function<void(std::chrono::milliseconds)> on_sleep;

    std::chrono::steady_clock::time_point now() override {
        return on_now ? on_now() : detail::next(fallback_).now();
    }
    void sleep(std::chrono::milliseconds duration) override {
        on_sleep ? on_sleep(duration) : detail::next(fallback_).sleep(duration);
    }

  private:
    std::shared_ptr<WrapperClock> fallback_;
};

// The string_view arguments reach the scripted functions as views into the caller's text, so a
// function that keeps one past the call must copy it first.
class ScriptedMessaging final : public WrapperMessaging {
  public:
    explicit ScriptedMessaging(std::shared_ptr<WrapperMessaging> fallback)
        : fallback_(std::move(fallback)) {}
    std::function<void(std::string_view, std::string_view, std::string_view)> on_deliver;
    std::function<void(const std::filesystem::path&, const std::string&)> on_fold_pending;
    std::function<ControlVerdict(std::string_view, std::string_view)> on_decide_control;
    std::function<std::string(std::string_view, std::string_view)> on_compose_commune_payload;

    void deliver(std::string_view to, std::string_view from, std::string_view body) override {
        on_deliver ? on_deliver(to, from, body) : detail::next(fallback_).deliver(to, from, body);
    }
    void fold_pending(const std::filesystem::path& base, const std::string& self_id) override {
        on_fold_pending ? on_fold_pending(base, self_id)
                        : detail::next(fallback_).fold_pending(base, self_id);
    }
    ControlVerdict decide_control(std::string_view message, std::string_view self_id) override {
        return on_decide_control ? on_decide_control(message, self_id)
                                 : detail::next(fallback_).decide_control(message, self_id);
    }
    std::string compose_commune_payload(std::string_view timestamp,
                                        std::string_view body) override {
        return on_compose_commune_payload
                   ? on_compose_commune_payload(timestamp, body)
                   : detail::next(fallback_).compose_commune_payload(timestamp, body);
    }

  private:
    std::shared_ptr<WrapperMessaging> fallback_;
};

// Each replaces one interface of `ports` with a scripted form over the one it held, and returns
// it for the test to script. Copies of `ports` made earlier keep what they held.
inline ScriptedClient& script_client(WrapperPorts& ports) {
    // make_shared copies the slot's pointer into the new object before the slot is overwritten, so
    // the replaced client survives as the fallback. The returned reference stays valid while
    // ports, or any copy of s, still holds the object.
    auto s = std::make_shared<ScriptedClient>(ports.client);
    ports.client = s;
    return *s;
}
inline ScriptedProcesses& script_processes(WrapperPorts& ports) {
    auto s = std::make_shared<ScriptedProcesses>(ports.processes);
    ports.processes = s;
    return *s;
}
inline ScriptedClock& script_clock(WrapperPorts& ports) {
    auto s = std::make_shared<ScriptedClock>(ports.clock);
    ports.clock = s;
    return *s;
}
// Called a second time on the same ports, this gives the new scripted form the earlier one as its
// fallback.
inline ScriptedMessaging& script_messaging(WrapperPorts& ports) {
    auto s = std::make_shared<ScriptedMessaging>(ports.messaging);
    ports.messaging = s;
    return *s;
}

}  // namespace zarn::testing
