#include <thread>

#include "common/home/handoff.h"
#include "common/home/zarnery.h"
#include "common/live/psyche_context.h"
#include "common/live/psyche_git.h"
#include "common/messaging/deliver.h"
#include "common/process/process_lookup.h"
#include "live/wrapper/passive_context.h"
#include "live/wrapper/state.h"
#include "live/wrapper/echo_cadence.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace zarn {

WrapperPorts production_wrapper_ports() {
    WrapperPorts p;
    p.capture = [](const auto& exe, const auto& args, const auto& env) {
        return spawn_capture_no_inherit(exe, args, env);
    };
    p.client = [](const ClientCall& call) { return run_client(call, client_time_limit()); };
    p.deliver = [](std::string_view to, std::string_view from, std::string_view body) {
        deliver_body(to, from, body);
    };
    p.spawn_detached = [](const auto& exe, const auto& args, const auto& env) {
        return spawn_detached_no_inherit(exe, args, env);
    };
    p.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    p.now = [] { return std::chrono::steady_clock::now(); };
    p.environment = [] { return platform::env_all(); };
    p.handoff_available = [](WrapperState& s) {
        return handoff_available([&s](const std::filesystem::path& exe, const std::string& why) {
            s.log("HANDOFF wrapper: skipping " + platform::path_to_utf8(exe) + ": " + why);
        });
    };
    p.exit_process = [](int code) {
        std::fflush(nullptr);
        std::_Exit(code);
    };
    p.version_memory = [](const std::string& id, std::uint32_t gen) {
        git_version_psyche_dir(id, gen);
    };
    p.fold_pending = [](const std::filesystem::path& base, const std::string& id) {
        std::string folded;
        append_pending_sections(folded, base, id);
    };

    p.process_alive = [](std::uint32_t pid) { return is_process_alive(pid); };
    p.orphan_fire = [](const auto& exe, const auto& args) { return dispatch_orphan_fire(exe, args); };
    p.check_orphan = [](WrapperState& s) { return s.check_orphan(); };
    p.perform_wrapper_handoff = [](WrapperState& s, const std::filesystem::path& target) {
        s.perform_wrapper_handoff(target);
    };
    p.fire_echo_commune_if_due = [](WrapperState& s) {
        fire_echo_commune_if_due(
            perch_dir(s.psyche_id), s.self_id, std::chrono::system_clock::now(), s.echo_cadence,
            s.next_pulse_override, [&s](const std::string& line) { s.log(line); },
            [&s](const std::string& uuid) { return s.fire_echo_commune_inner(uuid, false, false); });
    };

    p.compose_passive_context = [](const WrapperState& s) { return compose_passive_context(s.self_id); };
    p.select_pulse_period = [](WrapperState& s) { return select_pulse_period(s.next_pulse_override, s.period); };
    p.is_init_signoff_envelope = [](std::string_view m) { return is_init_signoff_envelope(m); };
    p.handle_fire_echo_commune_arm = [](FireDispatcher& d, std::string_view m) {
        return handle_fire_echo_commune_arm(d, m);
    };
    p.handle_file_drop_arm = [](FileDropDispatcher& d, std::string_view m) { return handle_file_drop_arm(d, m); };
    p.compose_commune_payload = [](std::string_view ts, std::string_view body) {
        return compose_commune_payload(ts, body);
    };
    return p;
}

}  // namespace zarn
