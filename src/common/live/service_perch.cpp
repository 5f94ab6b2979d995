/*
 * Opens and runs the perch that a Spine or Touch process serves itself. open builds the folder,
 * record, `ready` marker and log, then binds the listener. serve drives run_service_loop through
 * port(): its wait takes live messages from the listener and then drains the spool one row at a
 * time, and its end check watches stop signals, the `ready` marker and the recorded pid. A
 * recorded pid other than this process marks the perch taken over, and close then leaves the perch
 * to that copy instead of soft-stopping it; close acts once, from serve or the destructor.
 */
#include "common/live/service_perch.h"

#include <cstdio>
#include <system_error>

#include "common/home/id_validate.h"
#include "common/home/zarnery.h"
#include "common/live/log_file.h"
#include "common/messaging/event.h"
#include "common/messaging/frame.h"
#include "common/messaging/registry.h"
#include "common/session/perch_creation.h"
#include "common/session/perch_discovery.h"
#include "common/session/recorded_start.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/stop_signal.h"
#include "platform/trace.h"

namespace zarn {
namespace fs = std::filesystem;

namespace {

std::uint32_t own_pid() {
    return static_cast<std::uint32_t>(platform::current_pid());
}

Status write_service_record(const std::string& id, PerchState state) {
    const std::optional<std::string> cwd = record_cwd();
    return update_record(id, [&](std::optional<InfoJson>& rec) {
        // Before the record names us, so that a stop can tell us from a later process on our pid.
        record_own_start(perch_dir(id));
        const std::string session = synthetic_session_id();
        // A fresh record is built from id, state, pid and session; an existing one keeps its other
        // fields and has only its start time, pid, session, state and folder replaced.
        if (!rec) {
            NewPerch perch;
            perch.id = id;
            perch.state = state;
            perch.pid = own_pid();
            perch.session_id = session;
            rec = fresh_perch_record(perch);
            return RecordWrite::Write;
        }
        rec->started = format_timestamp();
        rec->pid = PidValue::numeric(own_pid());
        rec->session_id = session;
        rec->state = state;
        rec->cwd = cwd;
        return RecordWrite::Write;
    });
}

}  // namespace

std::string service_log_line(int hour, int minute, int second, const std::string& message) {
    char clock[16];
    // Sixteen bytes hold "[HH:MM:SS] " and its terminator for two-digit values; snprintf truncates
    // anything longer.
    std::snprintf(clock, sizeof clock, "[%02d:%02d:%02d] ", hour, minute, second);
    return clock + message;
}

Result<std::unique_ptr<ServicePerch>> ServicePerch::open(const std::string& id, PerchState state,
                                                         const std::string& log_name) {
    const fs::path dir = perch_dir(id);
    // Each step returns at its first failure, leaving whatever earlier steps created in place.
    if (auto made = platform::create_private_dirs(dir); !made) return made.error();
    if (auto written = write_service_record(id, state); !written) return written.error();
    if (auto made = platform::touch_private_file(ready_file(id), platform::MarkerContents::Keep);
        !made) {
        return make_error(ErrorKind::Io,
                          "cannot create the ready marker of " + id + ": " + made.error().message);
    }
    const fs::path log_file = join_component(dir, log_name);
    (void)platform::touch_private_file(log_file, platform::MarkerContents::Keep);
    auto bound = Listener::bind(id, std::chrono::milliseconds(DEFAULT_POLL_TIMEOUT_MS));
    if (!bound) return bound.error();
    // The constructor is private, so the object is built with new rather than make_unique.
    std::unique_ptr<ServicePerch> perch(new ServicePerch(id, log_file));
    perch->listener_.emplace(std::move(*bound));
    return perch;
}

std::unique_ptr<ServicePerch> ServicePerch::start_runner(
    const std::string& spine_id, const std::string& touch_id, const std::string& own_id,
    PerchState state, const std::string& log_name, const char* failure_tag) {
    // Both ids are checked although only own_id is opened; the first invalid one is reported and
    // ends the start.
    for (const std::string& id : {spine_id, touch_id}) {
        if (!is_valid_agent_id(id)) {
            std::fprintf(stderr, "%s\n", InvalidAgentId{id}.text().c_str());
            return nullptr;
        }
    }
    // Watched before the perch exists, so a signal that arrives during open is seen by the loop's
    // first end check.
    platform::watch_stop_signals();
    auto opened = open(own_id, state, log_name);
    if (!opened) {
        std::fprintf(stderr, "%s: %s\n", failure_tag, opened.error().message.c_str());
        return nullptr;
    }
    return std::move(*opened);
}

void ServicePerch::serve(const std::function<RoundOutcome()>& round,
                         const ServiceMessageTaker& take) {
    log("started");
    run_service_loop(port(), service_cycle(), round, take);
    close();
}

ServicePerch::~ServicePerch() {
    close();
}

ServiceLoopPort ServicePerch::port() {
    ServiceLoopPort port;
    port.now = [] { return std::chrono::steady_clock::now(); };
    // These lambdas capture this, so the port must not be used after the perch is destroyed.
    port.wait = [this](SteadyTime deadline, const ServiceMessageTaker& take) {
        wait(deadline, take);
    };
    port.should_end = [this] { return should_end(); };
    return port;
}

void ServicePerch::log(const std::string& message) {
    const auto local = platform::local_time(now_unix());
    const std::string line =
        service_log_line(local.tm.tm_hour, local.tm.tm_min, local.tm.tm_sec, message) + "\n";
    append_log_line(log_file_, line);
}

void ServicePerch::wait(SteadyTime deadline, const ServiceMessageTaker& take) {
    // After close the listener is gone, and the wait returns at once without draining the spool
    // either.
    if (!listener_) return;
    // Each frame is split into sender and body and handed on as an EVENT line; the taker's answer
    // decides whether the listener counts the message as delivered.
    listener_->serve_one(deadline, [&](const std::string& text) {
        const FrameMessage m = split_message_text(strip_frame_newline(text));
        return take(event_line_for(m.from, m.body));
    });
    drain_spool(take);
}

// One row at a time, each handed on before the next is claimed; a row the taker could not deal
// with goes back and ends this pass.
void ServicePerch::drain_spool(const ServiceMessageTaker& take) {
    // A spool that fails to open is tried again on the next wait; a failed drain drops the drainer
    // so that it is reopened then too.
    if (!spool_) {
        auto opened = SpoolDrainer::open(id_, zarnery_dir());
        if (!opened) {
            trace::line("[SERVICE] spool open failed: " + opened.error().message);
            return;
        }
        spool_.emplace(std::move(*opened));
    }
    // A row given back by this connection changes nothing the news check sees, so after a
    // refusal the spool is read again regardless.
    if (!given_back_ && !spool_->may_have_news()) return;
    given_back_ = false;
    const DrainRequest one{DrainScope::NonDeferred, 1};
    for (;;) {
        auto r = spool_->drain(one, [&](const std::vector<ClaimedRow>& rows) {
            const FrameMessage m = split_message_text(rows.front().text());
            const bool taken = take(event_line_for(m.from, m.body));
            // Remembering a refusal makes the next pass read the spool even when may_have_news
            // reports nothing new.
            given_back_ = !taken;
            return taken;
        });
        if (!r) {
            trace::line("[SERVICE] spool drain failed: " + r.error().message);
            spool_.reset();
            return;
        }
        // The pass continues while a drain reports a claimed row and stops at the first zero
        // count.
        if (*r == 0) return;
    }
}

bool ServicePerch::should_end() {
    // Checked in order: stop signal, missing `ready`, a record naming another pid; a record with
    // no readable pid does not count as a takeover. Only when all checks pass is the registration
    // refreshed.
    if (platform::stop_signal_received()) return true;
    std::error_code ec;
    if (!fs::exists(ready_file(id_), ec)) return true;
    const auto recorded = get_pid_from_info(perch_dir(id_));
    if (recorded && *recorded != own_pid()) {
        taken_over_ = true;
        return true;
    }
    keep_registered();
    return false;
}

// Two copies started at once settle on the one whose record was written last; the other, ending,
// may take that one's registration with it (it removes the row it saw as its own). The record
// still names us, so the row is put back.
void ServicePerch::keep_registered() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_registry_look_) return;
    // The registry is looked at no more than once every two seconds, however often the end check
    // runs.
    next_registry_look_ = now + std::chrono::seconds(2);
    const auto row = lookup_registration(id_, zarnery_dir());
    // The row is left alone when it names this pid and this listener's address; a failed
    // re-registration is ignored and tried again after the next two seconds.
    if (row && row->pid == own_pid() && row->address == listener_->address()) return;
    if (auto s = register_agent(id_, listener_->address(), zarnery_dir()); s) {
        log("registered again");
    }
}

void ServicePerch::close() {
    if (closed_) return;
    closed_ = true;
    // Listener and spool are released before the perch is soft-stopped.
    listener_.reset();
    spool_.reset();
    // A taken-over perch keeps its `ready` and record, since they now belong to the other copy.
    if (taken_over_) {
        log("another copy took this perch over; leaving it to that one");
        return;
    }
    soft_stop_perch(perch_dir(id_));
    log("ended");
}

}  // namespace zarn
