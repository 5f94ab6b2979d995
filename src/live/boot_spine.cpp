/*
 * Runs the Spine service. boot_spine checks an agent id and starts a detached wrapper unless one
 * already runs, and run_spine_wrapper is that wrapper: it wires real process, perch and messaging
 * calls into a SpinePort and gives Spine's round and take to ServicePerch::serve. Spine::round
 * keeps one Touch running, recording a just-started Touch in starting_ so it is not started twice
 * while coming online. Spine::take picks PSYCHE_DEAD reports out of incoming lines, checks the
 * agent part and forwards a notice to that agent's Self perch, logging every outcome.
 */
#include "live/boot_spine.h"

#include <algorithm>
#include <cstdio>

#include "cli/runner_decls.h"
#include "common/home/id_validate.h"
#include "common/live/service_perch.h"
#include "common/session/perch_common.h"
#include "live/hints.h"
#include "platform/env.h"
#include "util/utf8.h"

namespace zarn {
namespace {

bool id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// Messages come from anyone who can reach the perch: only a short, printable piece reaches the log.
std::string loggable(std::string_view text) {
    // The cut is made in bytes before utf8::lossy repairs a character split at the boundary; "..."
    // marks that bytes were dropped.
    constexpr std::size_t limit = 200;
    std::string cut = utf8::lossy(text.substr(0, limit));
    return printable(cut) + (text.size() > limit ? "..." : "");
}

}  // namespace

std::optional<std::string> extract_psyche_dead_id(std::string_view message) {
    // Only the first marker in the message is used.
    const auto at = message.find(PSYCHE_DEAD_MARKER);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = message.substr(at + PSYCHE_DEAD_MARKER.size());
    // npos is the largest size, so min picks whichever terminator comes first, and substr keeps
    // everything when neither occurs. Example: "PSYCHE_DEAD: ann-psyche <b>" leaves "ann-psyche ",
    // trimmed to "ann-psyche".
    rest = rest.substr(0, std::min(rest.find('<'), rest.find('\n')));
    rest = utf8::trim_white_space(rest);
    if (rest.empty() || !std::all_of(rest.begin(), rest.end(), id_char)) return std::nullopt;
    return std::string(rest);
}

std::optional<std::string> psyche_agent(std::string_view psyche_id) {
    if (!is_psyche_id(psyche_id)) return std::nullopt;
    // Once is_psyche_id has accepted the id, the suffix is cut off by its length, and the
    // remainder must still pass the agent-id rule.
    std::string agent(psyche_id.substr(0, psyche_id.size() - PSYCHE_SUFFIX.size()));
    if (!is_valid_agent_id(agent)) return std::nullopt;
    return agent;
}

std::string psyche_dead_notice(const std::string& agent_id) {
    return std::string(PSYCHE_DEAD_MARKER) + agent_id + std::string(PSYCHE_SUFFIX) +
           "\nIts wrapper is gone. To bring Psyche back: " + revive_command_hint(agent_id);
}

RoundOutcome Spine::round() {
    // Touch being online means any start in progress has succeeded, so the record is dropped.
    if (port_.touch_running()) {
        starting_.reset();
        return RoundOutcome::Continue;
    }
    // Example: a Touch started in round N is waited on in rounds N+1 and N+2 (rounds_waited 0 to
    // 2); if it is still not online in N+3, or its pid died earlier, another is started.
    if (starting_ && starting_->rounds_waited < 2 && port_.alive(starting_->pid)) {
        ++starting_->rounds_waited;
        return RoundOutcome::Continue;
    }
    starting_.reset();
    auto started = port_.start_touch();
    // A failed start leaves starting_ empty, so the next round tries again.
    if (started) {
        starting_ = Starting{*started, 0};
        port_.log("started Touch, pid " + std::to_string(*started));
    } else {
        port_.log("could not start Touch: " + started.error().message);
    }
    return RoundOutcome::Continue;
}

bool Spine::take(const std::string& event_line) {
    const auto psyche = extract_psyche_dead_id(event_line);
    // Lines without a valid marker are only logged and count as handled.
    if (!psyche) {
        port_.log("message: " + loggable(event_line));
        return true;
    }
    // The id came from a message: it becomes a path only after its agent part passed the rule.
    const auto agent = psyche_agent(*psyche);
    if (!agent) {
        port_.log("PSYCHE_DEAD names no psyche of a valid agent id: " + loggable(*psyche));
        return true;
    }
    port_.log("PSYCHE_DEAD: " + *psyche);
    // With no Self perch the report is dropped as handled and never retried.
    if (!port_.has_record(*agent)) {
        port_.log("no Self perch for " + *agent + "; nobody to tell");
        return true;
    }
    auto told = port_.deliver(*agent, id_, psyche_dead_notice(*agent));
    if (!told) {
        port_.log("could not tell " + *agent + ": " + told.error().message);
        // An Invalid error would recur on retry, so the line counts as handled; any other failure
        // returns false.
        return told.kind() == ErrorKind::Invalid;
    }
    port_.log(std::string("told ") + *agent +
              (*told == DeliveryRoute::Frame ? " live" : " (spooled)"));
    return true;
}

BootOutcome boot_spine(const std::string& id, const ProcessPort& port, const EnvPairs& env) {
    BootOutcome out;
    if (!is_valid_agent_id(id)) {
        out.status = BootStatus::InvalidId;
        out.detail = InvalidAgentId{id}.text();
        return out;
    }
    // Checked after the agent rule so that the "spine-" and "touch-" ids built below stay valid
    // perch ids.
    if (id.size() > MAX_BOOT_ID) {
        out.status = BootStatus::InvalidId;
        out.detail = "INVALID_ID: '" + id + "' is longer than " + std::to_string(MAX_BOOT_ID) +
                     " characters, so spine-" + id + " is no valid perch id";
        return out;
    }
    out.spine_id = "spine-" + id;
    out.touch_id = "touch-" + id;
    // When a Spine of this id is found running, its pid is reported and nothing is spawned.
    if (auto pid = running_service(out.spine_id, SPINE_COMMAND, out.spine_id, out.touch_id, port)) {
        out.status = BootStatus::AlreadyRunning;
        out.pid = *pid;
        return out;
    }
    auto spawned = port.spawn_detached(
        port.own_exe(), service_args(SPINE_COMMAND, out.spine_id, out.touch_id), env);
    if (!spawned) {
        out.status = BootStatus::SpawnFailed;
        out.detail = spawned.error().message;
        return out;
    }
    // status keeps its default, Started.
    out.pid = *spawned;
    return out;
}

int run_live_boot_spine(const cli::live::BootSpine& args) {
    const BootOutcome out = boot_spine(args.id, system_process_port(), platform::env_all());
    switch (out.status) {
        case BootStatus::Started:
            std::printf("SPINE_STARTED: %s %s pid=%u\n", out.spine_id.c_str(), out.touch_id.c_str(),
                        out.pid);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case BootStatus::AlreadyRunning:
            std::printf("ALREADY_RUNNING: %s %s pid=%u\n", out.spine_id.c_str(),
                        out.touch_id.c_str(), out.pid);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case BootStatus::InvalidId:
            std::fprintf(stderr, "%s\n", out.detail.c_str());
            return 1;
        case BootStatus::SpawnFailed:
            std::fprintf(stderr, "SPAWN_FAILED: %s\n", out.detail.c_str());
            return 1;
    }
    // Reached only for a value outside the four listed statuses.
    return 1;
}

int run_spine_wrapper(const cli::SpineWrapper& args) {
    auto opened = ServicePerch::start_runner(args.spine_id, args.touch_id, args.spine_id,
                                             PerchState::Spine, "spine.log", "SPINE_FAILED");
    if (!opened) return 1;
    ServicePerch& perch = *opened;
    const ProcessPort processes = system_process_port();
    SpinePort port;
    // The lambdas capture locals by reference; they stay valid because serve runs to completion
    // inside this function.
    port.touch_running = [&] {
        return running_service(args.touch_id, TOUCH_COMMAND, args.spine_id, args.touch_id,
                               processes);
    };
    port.start_touch = [&] {
        // The caller's environment, whole: Touch's own children take it up from there.
        return processes.spawn_detached(processes.own_exe(),
                                        service_args(TOUCH_COMMAND, args.spine_id, args.touch_id),
                                        platform::env_all());
    };
    port.alive = [&](std::uint32_t pid) { return processes.alive(pid); };
    port.has_record = [](const std::string& id) { return perch_exists(id); };
    port.deliver = [](const std::string& target, const std::string& from, const std::string& body) {
        return deliver_message(target, from, body);
    };
    port.log = [&](const std::string& line) { perch.log(line); };
    Spine spine(args.spine_id, port);
    perch.serve([&] { return spine.round(); },
                [&](const std::string& line) { return spine.take(line); });
    // Reached only after serve returns.
    return 0;
}

}  // namespace zarn
