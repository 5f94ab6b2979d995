
/*
 * Runs one wrapper's life. `make` builds the state, sets the log path and the program to respawn,
 * then rehydrates from a hand-over; `run` starts a session unless it was rehydrated, drains stale
 * signoffs, and repeats `turn` until one returns Leave. Each turn goes in a fixed order: orphan
 * check, echo-commune cadence, hand-over look, ready file, daily refresh, then a kept message or
 * one fresh inner poll. `handle_message` routes the result to a control action, a pulse resume or
 * `offer_kept`. State shared across turns includes `looked_for_handoff`, `next_pulse_override`
 * (one use each) and the blank-poll counter that `run` owns.
 */
#include "live/wrapper/log_format.h"

#include "common/home/handoff.h"
#include "common/home/id_validate.h"
#include "common/home/zarnery.h"
#include "common/live/log_file.h"
#include "common/messaging/event.h"
#include "common/session/perch_common.h"
#include "common/session/perch_discovery.h"
#include "live/wrapper/state.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "util/utf8.h"

namespace zarn {

namespace {

// Booleans appear in log lines as the words "true" and "false".
const char* yes_no(bool b) {
    return b ? "true" : "false";
}

// Poll output that is only white space counts as an empty poll, not a message.
bool is_blank(std::string_view text) {
    return utf8::trim_white_space(text).empty();
}

}  // namespace

// True when any line, after a trailing CR is dropped and white space is trimmed, begins with
// PULSE_TRIGGER. The `<=` bound examines the final line too, even an empty one after a closing
// newline; when `end` reaches the size, `start` becomes size+1 and the loop stops. Example:
// "hi\r\n  PULSE_TRIGGER 5" matches on its second line.
bool is_pulse_message(std::string_view message) {
    std::size_t start = 0;
    while (start <= message.size()) {
        auto end = message.find('\n', start);
        if (end == std::string_view::npos) end = message.size();
        auto line = message.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (utf8::trim_white_space(line).starts_with("PULSE_TRIGGER")) return true;
        start = end + 1;
    }
    return false;
}

// With interval 300 this gives: poll --psyche --pulse-interval 300 --once -- <psyche_id> listen;
// the "--" keeps the id a positional whatever it begins with.
std::vector<std::string> inner_poll_args(const std::string& psyche_id, std::uint64_t interval) {
    return {"poll",   "--psyche", "--pulse-interval", std::to_string(interval),
            "--once", "--",       psyche_id,          "listen"};
}

// `psyche_id` is built from `self_id` in the initializer list, so `self_id` must be declared
// before it in the class.
WrapperState::WrapperState(std::string self, std::uint64_t period_s, std::uint32_t generation,
                           std::string name, WrapperPorts ports)
    : self_id(std::move(self)),
      psyche_id(self_id + std::string(PSYCHE_SUFFIX)),
      period(period_s),
      gen(generation),
      session_name(std::move(name)),
      ports_(std::move(ports)) {
    // The daily refresh in `turn` measures its age from this instant on the injected clock.
    last_fresh_launch = ports_.clock->now();
}

WrapperState WrapperState::make(const std::string& self, std::uint64_t period_s,
                                std::uint32_t generation, const std::string& name,
                                WrapperPorts ports) {
    // `log` writes nothing while `log_path` is empty, so it is set before `hydrate_from_handoff`,
    // which can then log.
    WrapperState state(self, period_s, generation, name, std::move(ports));
    state.log_path = perch_dir(state.psyche_id) / "wrapper.log";
    state.exe = platform::current_exe();
    state.hydrate_from_handoff();
    return state;
}

// Each line is "[HH:MM:SS] message" in local time, followed by a newline.
void WrapperState::log(std::string_view message) const {
    if (log_path.empty()) return;
    const auto local = platform::local_time(platform::now_unix());
    // "HH:MM:SS" plus its NUL fits in 9 bytes; snprintf truncates rather than overflows for
    // out-of-range fields.
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm.tm_hour, local.tm.tm_min,
                  local.tm.tm_sec);
    std::string line;
    // The 16 extra bytes cover the brackets, the 8-character clock, the space and the newline.
    line.reserve(message.size() + 16);
    line.append(1, '[').append(clock).append("] ").append(message).append(1, '\n');
    append_log_line(log_path, line);
}

bool WrapperState::ready() const {
    std::error_code ec;
    return std::filesystem::exists(ready_file(psyche_id), ec);
}

void WrapperState::cleanup() {
    soft_stop_perch(perch_dir(psyche_id));
}

// The sink captures `this`, so it is valid only while this state lives at its current address.
WrapperLog WrapperState::log_sink() const {
    return [this](const std::string& line) { log(line); };
}

// The watch holds references into this state and its ports; it is built anew for each check.
OrphanWatch WrapperState::orphan_watch() {
    return OrphanWatch{self_id,           psyche_id,     exe,       *ports_.processes,
                       *ports_.messaging, *ports_.clock, log_sink()};
}

// Scheduled commune runs go through the inner fire with both flags false.
CadenceTurn WrapperState::cadence_turn() {
    return CadenceTurn{
        perch_dir(psyche_id),
        self_id,
        echo_cadence,
        next_pulse_override,
        log_sink(),
        [this](const std::string& uuid) { return fire_echo_commune_inner(uuid, false, false); }};
}

WrapperHandoff WrapperState::handoff_view() {
    return WrapperHandoff{self_id,
                          psyche_id,
                          period,
                          gen,
                          session_name,
                          session_uuid,
                          last_fresh_launch,
                          *ports_.processes,
                          ports_.wrappers,
                          *ports_.clock,
                          log_sink()};
}

bool WrapperState::check_orphan() {
    return zarn::check_orphan(orphan_watch());
}

// Nothing is returned on spawn failure, and `turn` then leaves the loop. Otherwise the result is
// the exit code with stdout decoded lossily. Stderr is logged trimmed.
std::optional<std::pair<std::int32_t, std::string>> WrapperState::poll_psyche() {
    // This consumes any one-shot override, so a later poll falls back to `period`.
    const auto interval = ports_.select_pulse_period(next_pulse_override, period);
    auto env = env_with(ports_.processes->environment(), UNDER_WRAPPER_ENV, "1");
    // The poll records us as its parent; named here, it need not search the process table.
    env = env_with(std::move(env), WRAPPER_PID_ENV, std::to_string(platform::current_pid()));
    env = env_with(std::move(env), WRAPPER_PERCH_ENV, psyche_id);
    // Only the poll of the turn that looked is spared its look.
    env = env_with(std::move(env), WRAPPER_LOOKED_ENV, looked_for_handoff ? "1" : "0");
    // It is cleared after being read, so only the first poll after a look reports "1".
    looked_for_handoff = false;
    auto r = ports_.processes->capture(exe, inner_poll_args(psyche_id, interval), env);
    if (!r) {
        log(log_text("poll spawn FAILED: {}", r.error().message));
        return std::nullopt;
    }
    const auto err = utf8::lossy(r->err);
    log(log_text("poll exited code={} stderr={}", r->exit_code, utf8::trim_white_space(err)));
    return std::make_pair(r->exit_code, utf8::lossy(r->out));
}

void WrapperState::run() {
    log(log_text("wrapper started gen={} session={} handoff_hydrated={}", gen, session_name,
                 yes_no(hydrated_from_handoff)));
    if (!hydrated_from_handoff) {
        init_session();
    } else {
        log("HANDOFF: skipping init_session, rehydrated from wrapper-state.json");
    }
    drain_stale_init_signoffs();
    // The count of blank polls in a row; `turn` zeroes it on any non-blank output.
    std::uint32_t consecutive_empty = 0;
    while (turn(consecutive_empty) == Turn::Next) {
        // The wrapper lives for hours: each turn looks at its folders afresh, since another
        // command may have removed one since the last.
        forget_checked_folders();
    }
    cleanup();
}

// A line is logged after `perform_wrapper_handoff` only if that call returns, and the message
// treats such a return as a failed spawn. The wrapper then keeps running as itself.
void WrapperState::deferred_handoff() {
    log("poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff");
    if (auto target =
            ports_.processes->handoff_target([this](const std::string& line) { log(line); })) {
        log(log_text("HANDOFF wrapper (from defer): target={}", target->string()));
        ports_.perform_wrapper_handoff(handoff_view(), *target);
        log("HANDOFF wrapper (from defer): spawn failed, continuing as self");
    } else {
        log("HANDOFF wrapper (from defer): handoff_available now None — race? continuing");
    }
}

// The count rises before it is compared, so with MAX_CONSECUTIVE_EMPTY_EXITS at 3, the third blank
// poll in a row leaves. Earlier ones continue only while the ready file exists.
WrapperState::Turn WrapperState::after_blank_output(std::uint32_t& consecutive_empty) {
    ++consecutive_empty;
    log(
        log_text("poll returned empty stdout (consecutive_empty={}/{}, re-checking ready file "
                 "and re-arming)",
                 consecutive_empty, MAX_CONSECUTIVE_EMPTY_EXITS));
    if (consecutive_empty >= MAX_CONSECUTIVE_EMPTY_EXITS) {
        log("poll returned empty stdout too many times in a row, exiting loop as safety backstop");
        return Turn::Leave;
    }
    if (!ready()) {
        log("ready file gone after empty poll, exiting");
        return Turn::Leave;
    }
    return Turn::Next;
}

WrapperState::Turn WrapperState::turn(std::uint32_t& consecutive_empty) {
    // The counter saturates at UINT32_MAX instead of wrapping to 0.
    if (iteration < UINT32_MAX) ++iteration;
    log(log_text("poll iteration {} starting", iteration));
    if (ports_.check_orphan(orphan_watch())) {
        log("orphan confirmed, breaking inner-poll loop");
        return Turn::Leave;
    }
    ports_.fire_echo_commune_if_due(cadence_turn());
    auto target = ports_.processes->handoff_target([this](const std::string& line) { log(line); });
    looked_for_handoff = true;
    if (target) {
        log(log_text("HANDOFF wrapper: new target={}", target->string()));
        ports_.perform_wrapper_handoff(handoff_view(), *target);
        log("HANDOFF wrapper: spawn failed, continuing as self");
    }
    const bool ready_now = ready();
    log(log_text("ready file exists: {}", yes_no(ready_now)));
    if (!ready_now) {
        log("ready file gone before poll, exiting");
        return Turn::Leave;
    }
    // After a refresh, `last_fresh_launch` is reset from the clock, so the next refresh is a full
    // SESSION_REFRESH_AGE later.
    if (ports_.clock->now() - last_fresh_launch > SESSION_REFRESH_AGE) {
        log("24h daily refresh: starting fresh session (re-injecting psyche.md)");
        init_session();
        last_fresh_launch = ports_.clock->now();
    }
    // A message an earlier turn or wrapper could not get answered, or one the inner poll of a
    // wrapper that ended took, goes before anything new is taken.
    if (auto kept = take_kept_message()) return handle_message(kept->message, kept->tries);
    auto polled = poll_psyche();
    if (!polled) return Turn::Leave;
    auto& [code, message] = *polled;
    // A defer exit still has its stdout handled below once the hand-over attempt returns.
    if (code == HANDOFF_DEFER_EXIT) deferred_handoff();
    if (is_blank(message)) return after_blank_output(consecutive_empty);
    consecutive_empty = 0;
    log(log_text("poll returned {} bytes", message.size()));
    // The inner poll has held it on file already; the offer below writes that record again.
    return handle_message(message, 0);
}

// Control messages win over pulses, and anything else is offered for keeping with its retry count.
// A pulse whose resume fails goes to recovery, and one that succeeds has its markers acted on. The
// loop goes on only while the ready file remains.
WrapperState::Turn WrapperState::handle_message(const std::string& message, std::uint32_t tries) {
    const ControlVerdict verdict = ports_.messaging->decide_control(message, self_id);
    for (const auto& note : verdict.notes) log(note);
    if (verdict.arm) return act_on_control(verdict, message);
    if (is_pulse_message(message)) {
        const auto response = resume_session_checked(message);
        if (!response) handle_pulse_trigger_recovery(message);
        if (response) handle_markers(message, *response);
        return ready() ? Turn::Next : Turn::Leave;
    }
    return offer_kept(InflightMessage{message, tries});
}

// Removing a file that does not exist sets no error, so only real failures are logged.
void WrapperState::let_go_of_record() {
    std::error_code ec;
    std::filesystem::remove(inflight_path(), ec);
    if (ec) log(log_text("[INFLIGHT] control message's record not removed: {}", ec.message()));
}

WrapperState::Turn WrapperState::act_on_control(const ControlVerdict& verdict,
                                                const std::string& message) {
    const ControlArm& arm = *verdict.arm;
    // The record is dropped before the action runs, whatever its outcome.
    if (arm.kept == ArmKept::No) let_go_of_record();
    switch (arm.action) {
        case ArmAction::FinalSession: {
            if (final_session(message)) return Turn::Leave;
            // The final run failed: Psyche still gets the envelope as a turn of its own, once.
            const auto response = resume_session_checked(message);
            if (response) handle_markers(message, *response);
            return ready() ? Turn::Next : Turn::Leave;
        }
        case ArmAction::StartEchoCommune: {
            // Reading `found.echo` here relies on `decide_control` filling it whenever it chooses
            // this action; `found.drop` below relies on the same for file drops.
            const auto& request = *verdict.found.echo;
            log("[FIRE-EC] dispatching: prior_session=" + request.prior_session +
                " forward_to_self=" + (request.forward_to_self ? "true" : "false") +
                " source=" + request.source);
            fire_echo_commune_force(request.prior_session, request.forward_to_self, request.source);
            return Turn::Next;
        }
        case ArmAction::FeedDropFile: {
            const auto& drop = *verdict.found.drop;
            log("[FILE-DROP] dispatching: kind=" + drop.kind + " path=" + printable(drop.path));
            if (process_file_drop(drop.kind, drop.path) == FileDropOutcome::Continue) {
                return Turn::Next;
            }
            log("file_drop signoff teardown — breaking inner-poll loop");
            return Turn::Leave;
        }
    }
    // This is reached only for an action value the switch does not name.
    return Turn::Next;
}

// Each marker is handled on its own, and the logged size counts code points, not bytes. REPLY goes
// to the sender named in the message's `from`, or to Self when there is none. NOTIFY always goes
// to Self. Every delivery is sent from the psyche's perch.
void WrapperState::handle_markers(const std::string& message, const std::string& response) {
    for (const auto& [type, content] : claude::parse_markers(response)) {
        const auto chars = utf8::code_points(content).size();
        std::string target;
        if (type == "REPLY") {
            // The sender wrote `from` itself, so it is checked before it names a perch. Psyche's
            // own perch (its echo communes, the pulses it set for itself) means Self: answering
            // itself would only buy Psyche another turn.
            target = parse_event_from_attr(message).value_or(self_id);
            if (target == psyche_id) target = self_id;
            if (!is_valid_perch_id(target)) {
                log("[MARKER] REPLY target invalid, skipped");
                continue;
            }
            log(log_text("[MARKER] REPLY to {}: {} chars", target, chars));
        } else if (type == "NOTIFY") {
            target = self_id;
            log(log_text("[MARKER] NOTIFY to {}: {} chars", target, chars));
        } else {
            log(log_text("[MARKER] unknown marker type: {}", type));
            continue;
        }
        try {
            ports_.messaging->deliver(target, psyche_id, content);
        } catch (const std::exception&) {
            // A failed delivery costs that marker only.
        }
    }
}

}  // namespace zarn
