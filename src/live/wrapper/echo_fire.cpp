/*
 * Builds the `_echo-commune` command line and starts it as a detached child of the wrapper.
 * `fire_echo_commune_force` logs the request and goes through `fire_echo_commune_inner`, which
 * passes the arguments from `build_inner_argv` to the process port and logs either the child's pid
 * or the start's error.
 */
#include "live/wrapper/echo_fire.h"

#include "live/wrapper/log_format.h"

#include "live/wrapper/state.h"

namespace zarn {

std::vector<std::string> build_inner_argv(const std::string& session_uuid,
                                          const std::string& self_id, const std::string& psyche_id,
                                          bool force, bool forward_to_self) {
    std::vector<std::string> args{"_echo-commune"};
    if (force) args.emplace_back("--force");
    if (forward_to_self) args.emplace_back("--forward-to-self");
    args.emplace_back("--");
    args.push_back(session_uuid);
    args.push_back(self_id);
    args.push_back(psyche_id);
    return args;
}

bool WrapperState::fire_echo_commune_inner(const std::string& uuid, bool force,
                                           bool forward_to_self) {
    // An empty list: the child keeps the wrapper's environment (the same home) and its folder.
    auto pid = ports_.processes->spawn_detached(
        exe, build_inner_argv(uuid, self_id, psyche_id, force, forward_to_self), {});
    // The port answers with a pid or an error; only a pid counts as a started child.
    if (pid) {
        log(log_text("[ECHO-FIRE] started _echo-commune pid={}", *pid));
        return true;
    }
    log(log_text("[ECHO-FIRE] start failed: {}", pid.error().message));
    return false;
}

void WrapperState::fire_echo_commune_force(const std::string& prior_session, bool forward_to_self,
                                           const std::string& source) {
    log(
        log_text("[FIRE-EC] spawning _echo-commune --force prior_session={} forward_to_self={} "
                 "source={}",
                 prior_session, forward_to_self ? "true" : "false", source));
    // The start's result is dropped: a failed start shows only in the log line
    // `fire_echo_commune_inner` writes.
    fire_echo_commune_inner(prior_session, true, forward_to_self);
}

}  // namespace zarn
