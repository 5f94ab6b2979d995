#include "zarn/ring.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "cli/runner_decls.h"
#include "common/home/id_validate.h"
#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/messaging/event.h"
#include "common/messaging/frame.h"
#include "common/messaging/listener.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/process/process_lookup.h"
#include "common/session/perch_common.h"
#include "common/session/perch_creation.h"
#include "common/session/recorded_start.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/stdout_watch.h"
#include "platform/stop_signal.h"
#include "platform/trace.h"
#include "util/time.h"
#include "zarn/poll_helpers.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* FAILED = "RING-FAILED";
constexpr std::chrono::milliseconds LISTEN_POLL{500};

int fail_ring(const char* token, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", token, message.c_str());
    return 1;
}

bool has_live_listener(const std::string& id) {
    auto row = lookup_registration(id, zarnery_dir());
    return row && is_process_alive(row->pid);
}

std::string transient_perch_id() {
    return "ring-" + std::to_string(platform::current_pid()) + "-" + std::to_string(now_unix());
}

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

enum class Outcome { Answered, TimedOut, Stopped, OutputClosed };

// Takes the first message for `id`, from its spool or its listener, and prints it. Anything after
// the first is left where it is: a second frame is refused (its sender spools it), a second spool
// row is never claimed.
Outcome wait_for_answer(Listener& listener, const std::string& id, Clock::time_point deadline) {
    bool answered = false;
    bool broken = false;
    const auto print = [&](const std::string& text) {
        if (answered || broken) return false;
        const FrameMessage m = split_message_text(text);
        if (!platform::write_stdout_line(event_line_for(m.from, m.body))) {
            broken = true;
            return false;
        }
        answered = true;
        return true;
    };
    for (;;) {
        // Nobody reads the answer any more: leave it in the spool for a later reader.
        if (platform::stdout_reader_gone()) return Outcome::OutputClosed;
        auto drained =
            drain(id, zarnery_dir(), DrainRequest{DrainScope::NonDeferred, 1},
                  [&](const std::vector<ClaimedRow>& rows) { return print(rows.front().text()); });
        if (!drained) trace::line("[RING] spool drain failed: " + drained.error().message);
        if (answered) return Outcome::Answered;
        if (broken) return Outcome::OutputClosed;
        if (platform::stop_signal_received()) return Outcome::Stopped;
        if (Clock::now() >= deadline) return Outcome::TimedOut;
        listener.serve_one(
            deadline, [&](const std::string& text) { return print(strip_frame_newline(text)); });
        if (answered) return Outcome::Answered;
        if (broken) return Outcome::OutputClosed;
    }
}

// Listens on `me`, sends, and waits for the answer. The listener has ended in order (registration
// gone, anything queued spooled) by the time this returns.
Result<Outcome> send_and_wait(const std::string& me, const std::string& target,
                              const std::string& body, std::chrono::milliseconds timeout) {
    // Listening before the message leaves, so an answer cannot come before anyone waits for it.
    auto listener = Listener::bind(me, LISTEN_POLL);
    if (!listener) return listener.error();
    auto route = deliver_message(target, me, body);
    if (!route) {
        return make_error(route.error().kind, "could not deliver or store the message for " +
                                                  target + ": " + route.error().message);
    }
    // The wait is silent otherwise, and a caller cannot tell it from a hang.
    std::fprintf(stderr, "ring: waiting up to %s for an answer from %s to %s\n",
                 duration_text(timeout).c_str(), target.c_str(), me.c_str());
    return wait_for_answer(*listener, me, Clock::now() + timeout);
}

// Whether anything may still be wanted from a transient perch: unread mail in its spool, or an
// answer that ring stopped waiting for (it will land in the spool later).
bool transient_perch_in_use(const std::string& me, const Result<Outcome>& outcome) {
    if (outcome && *outcome != Outcome::Answered) return true;
    std::error_code ec;
    if (!fs::exists(perch_dir(me) / "spool.db", ec)) return static_cast<bool>(ec);
    auto pending = pending_count(me, zarnery_dir());
    return !pending || *pending > 0;  // a spool that cannot be read is kept
}

// A transient perch nobody needs any more goes; one still in use gets a record, so that it is
// listed, doctor knows what it is, and the session's clean-up takes it away later.
void settle_transient_perch(const std::string& me, const Result<Outcome>& outcome) {
    const fs::path dir = perch_dir(me);
    std::error_code ec;
    if (!transient_perch_in_use(me, outcome)) {
        fs::remove_all(dir, ec);
        if (!ec) return;
        trace::line("[RING] could not remove " + platform::path_to_utf8(dir) + ": " + ec.message());
    }
    // No process listens there any more.
    NewPerch perch = caller_perch(me, "listen");
    perch.state = PerchState::Working;
    record_client_start(dir, perch.parent_pid);
    if (auto w = write_info_json(info_file(me), fresh_perch_record(perch)); !w) {
        trace::line("[RING] record of " + me + " not written: " + w.error().message);
    }
}

}  // namespace

int ring_main(const std::string& target, const std::optional<std::string>& from,
              const MessageInput& input, std::chrono::milliseconds timeout) {
    for (const std::string* id : {&target, from ? &*from : nullptr}) {
        if (id != nullptr && !is_valid_perch_id(*id))
            return fail_ring(FAILED, InvalidAgentId{*id}.text());
    }
    // The message would come straight back and pass for the answer.
    if (from && *from == target) return fail_ring(FAILED, "cannot ring " + target + " from itself");
    auto body = message_body(input);
    if (!body) return fail_ring(FAILED, body.error().message);

    if (from && has_live_listener(*from)) {
        auto route = deliver_message(target, *from, *body);
        if (!route)
            return fail_ring(FAILED, "could not deliver or store the message for " + target + ": " +
                                         route.error().message);
        std::printf("RING-SENT: %s has a running listener; the answer will arrive there\n",
                    from->c_str());
        std::fflush(stdout);
        return 0;
    }

    const std::string me = from ? *from : transient_perch_id();
    (void)platform::create_private_dirs(perch_dir(me));
    const auto outcome = send_and_wait(me, target, *body, timeout);
    if (!from) settle_transient_perch(me, outcome);
    if (!outcome) return fail_ring(FAILED, outcome.error().message);

    switch (*outcome) {
        case Outcome::Answered:
            return 0;
        case Outcome::TimedOut:
            return fail_ring("RING-TIMEOUT", "no answer within " + duration_text(timeout) +
                                                 "; a later answer waits in the spool of " + me);
        case Outcome::Stopped:
            return fail_ring(
                FAILED,
                "stopped before an answer came; a later answer waits in the spool of " + me);
        case Outcome::OutputClosed:
            return fail_ring(FAILED, "standard output is closed");
    }
    return 1;
}

int run_ring(const cli::Ring& args) {
    // Ctrl+C ends the wait in order: the registration goes and nothing queued is lost.
    platform::watch_stop_signals();
    return ring_main(args.target, args.from, platform::read_stdin());
}

}  // namespace zarn
