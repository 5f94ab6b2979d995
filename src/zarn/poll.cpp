#include "zarn/poll.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "common/home/handoff.h"
#include "common/home/id_validate.h"
#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/live/inflight_record.h"
#include "common/messaging/drop_files.h"
#include "common/messaging/event.h"
#include "common/messaging/frame.h"
#include "common/messaging/listener.h"
#include "common/messaging/pulses.h"
#include "common/messaging/spool.h"
#include "common/process/process_lookup.h"
#include "common/process/spawn.h"
#include "common/session/perch_common.h"
#include "common/session/project_history.h"
#include "common/session/recorded_start.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/stdout_watch.h"
#include "platform/stop_signal.h"
#include "platform/trace.h"
#include "zarn/poll_helpers.h"
#include "zarn/poll_start.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A zero time-out would turn the loop into a busy spin on one core.
constexpr std::uint64_t MIN_WAIT_MS = 10;
constexpr std::uint64_t MAX_WAIT_MS = 2147483647;

milliseconds seconds_to_ms_saturating(std::uint64_t s) {
    constexpr std::uint64_t cap = static_cast<std::uint64_t>(INT64_MAX) / 1000 / 1000;
    return milliseconds(static_cast<std::int64_t>(std::min(s, cap) * 1000));
}

int fail_poll(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
}

// The agent's pulse file as the listener keeps it: reloaded when the file changes, fired from under
// the file's lock.
class PulseCache {
  public:
    explicit PulseCache(std::string id) : id_(std::move(id)), path_(pulse_file(id_)) {}

    void fire_due() {
        std::error_code ec;
        const auto mtime = fs::last_write_time(path_, ec);
        const std::optional<fs::file_time_type> now_mtime =
            ec ? std::nullopt : std::optional<fs::file_time_type>(mtime);
        if (now_mtime != mtime_ || Clock::now() - loaded_at_ > std::chrono::seconds(5)) {
            auto loaded = load_with_mtime(path_);
            entries_ = std::move(loaded.entries);
            mtime_ = loaded.mtime;
            loaded_at_ = Clock::now();
        }
        drain_due_into_cache(entries_, id_, path_,
                             [](std::string_view t, std::string_view f, std::string_view b) {
                                 return spool_message(t, f, b, zarnery_dir());
                             });
    }
    std::optional<std::int64_t> next_epoch() const { return next_pulse_epoch(entries_); }

  private:
    std::string id_;
    fs::path path_;
    std::vector<AlarmEntry> entries_;
    std::optional<fs::file_time_type> mtime_;
    Clock::time_point loaded_at_{};
};

// Whether this listener is a psyche wrapper's inner poll, which hands over the one message it
// takes by holding it on file for the wrapper.
enum class Holder { Reader, Wrapper };

class Session {
  public:
    Session(const PollOptions& opt, Listener& listener, Holder holder)
        : opt_(opt),
          listener_(listener),
          pulses_(opt.id),
          ready_path_(ready_file(opt.id)),
          info_path_(info_file(opt.id)),
          holder_(holder) {
        std::error_code ec;
        if (opt.live) drops_.emplace(opt.id, fs::current_path(ec));
        if (opt.pulse_interval_s) pulse_ = seconds_to_ms_saturating(*opt.pulse_interval_s);
        wait_ms_ = std::clamp<std::uint64_t>(opt.timeout_ms, MIN_WAIT_MS, MAX_WAIT_MS);
        watch_ready_ = !opt.psyche && fs::exists(ready_path_, ec);
    }

    int run();

  private:
    bool print(const std::string& text) {
        const FrameMessage m = split_message_text(text);
        const std::string line = event_line_for(m.from, m.body);
        if (holder_ == Holder::Wrapper && !hold_for_wrapper(line)) return false;
        // The last look before the line goes out: a sender that gave up on its frame while
        // this listener was held up since the go (stopped, swapped out, the record's syncs on
        // a slow disk) has stored the message, and showing it too would show it twice.
        if (listener_.sender_gave_up()) {
            drop_wrapper_record();
            return false;
        }
        if (!platform::write_stdout_line(line)) {
            drop_wrapper_record();
            broken_ = true;
            return false;
        }
        ++delivered_;
        idle_since_ = Clock::now();
        return true;
    }
    // Not taken after all: the row goes back or the sender stores it, so the record would only
    // bring it to Psyche a second time. Only a record this poll wrote itself is removed: one
    // that was there before holds an earlier message.
    void drop_wrapper_record() {
        if (holder_ != Holder::Wrapper || !recorded_) return;
        std::error_code ec;
        fs::remove(inflight_path(), ec);
    }
    fs::path inflight_path() const { return perch_dir(opt_.id) / std::string(INFLIGHT_FILE); }
    // The wrapper reads our output only after we have exited, and we settle the row or close
    // the sender's connection (its proof of delivery) before that. The record written first
    // keeps the message through that gap: a wrapper stopped or killed in it leaves the record,
    // which the next wrapper offers. A record already there is a message still waiting for its
    // answer; it is never overwritten, and nothing is taken until the wrapper has dealt with it.
    //
    // Only a record already there is a reason not to take the message. Any other failure to
    // write it (a message too large for the record among them) hands the message on unkept, and
    // the wrapper offers it without a record: refused instead, it would go back to the spool,
    // whose drain takes the oldest row first, and meet the same refusal at every turn, so that
    // nothing after it ever reached Psyche.
    bool hold_for_wrapper(const std::string& line) {
        recorded_ = false;
        const auto held = hold_inflight(inflight_path(), line);
        if (held) {
            recorded_ = true;
            if (!held->unfinished.empty()) {
                std::fprintf(stderr, "poll: message kept, but %s\n", held->unfinished.c_str());
            }
            return true;
        }
        if (held.kind() == ErrorKind::Refused) {
            std::fprintf(stderr,
                         "poll: message not taken: the wrapper's record holds an earlier "
                         "message: %s\n",
                         held.error().message.c_str());
            hold_failed_ = true;
            return false;
        }
        std::fprintf(stderr,
                     "poll: message not kept (the wrapper's record cannot be written: %s); "
                     "handed on, it is lost if the wrapper ends before Psyche answers\n",
                     held.error().message.c_str());
        return true;
    }
    // A single poll that meets another process's write lock would wait on it without a word;
    // whoever started it (a person, a script) should know why nothing happens. Said when the
    // wait begins, so that a poll that meets no lock pays nothing for it.
    void say_when_spool_locked(SpoolDrainer& drainer) {
        if (!opt_.once) return;
        drainer.say_when_kept_waiting([this] {
            if (lock_said_) return;  // once, however often the spool is opened again
            lock_said_ = true;
            std::fprintf(stderr,
                         "poll: the spool of %s is locked by another process; waiting for it\n",
                         opt_.id.c_str());
        });
    }
    // Claims one row at a time and prints it before claiming the next, so a kill costs at most
    // a second hand-out of one row. The connection is kept, and a spool nobody else has written
    // to since the last look is not read again.
    void drain_spool() {
        if (done()) return;
        if (!spool_) {
            auto opened = SpoolDrainer::open(opt_.id, zarnery_dir());
            if (!opened) {
                trace::line("[POLL] spool open failed: " + opened.error().message);
                return;
            }
            spool_.emplace(std::move(*opened));
            say_when_spool_locked(*spool_);
        }
        if (!spool_->may_have_news()) return;
        const DrainRequest one{DrainScope::NonDeferred, 1};
        while (!done()) {
            auto r = spool_->drain(one, [this](const std::vector<ClaimedRow>& rows) {
                return !done() && print(rows.front().text());
            });
            if (!r) {
                trace::line("[POLL] spool drain failed: " + r.error().message);
                spool_.reset();  // the next pass opens afresh and reads everything
                return;
            }
            if (*r == 0) return;
        }
    }
    Served serve(Clock::time_point deadline) {
        return listener_.serve_one(deadline, [this](const std::string& text) {
            return !done() && print(strip_frame_newline(text));
        });
    }
    bool done() const { return broken_ || hold_failed_ || (opt_.once && delivered_ > 0); }
    // A perch that was set up and then soft-stopped has lost its marker, and a perch whose record
    // names another process has a newer listener: either way nobody should find this one any more.
    bool perch_stopped() {
        std::error_code ec;
        if (!watch_ready_) return false;
        return !fs::exists(ready_path_, ec) || record_names_another();
    }
    // The record is read again when it was replaced since the last look, and at least once a
    // second: where the file clock is coarse (whole seconds on Windows builds), a record replaced
    // within the second of our own write keeps its time.
    bool record_names_another() {
        std::error_code ec;
        const auto mtime = fs::last_write_time(info_path_, ec);
        const auto now = Clock::now();
        if (ec || (mtime == record_mtime_ && now - record_read_at_ < std::chrono::seconds(1))) {
            return record_names_another_;
        }
        record_mtime_ = mtime;
        record_read_at_ = now;
        const auto record = read_info_json(info_path_);
        const auto pid = record ? record->pid.as_numeric() : std::nullopt;
        record_names_another_ = pid && *pid != static_cast<std::uint32_t>(platform::current_pid());
        return record_names_another_;
    }
    int end_code() const {
        if (hold_failed_) return 1;
        return broken_ ? fail_poll("POLL_ENDED: standard output is closed") : 0;
    }

    const PollOptions& opt_;
    Listener& listener_;
    PulseCache pulses_;
    // Worked out once: every pass looks at both, and working a path out checks the folders
    // above it again each time.
    const fs::path ready_path_;
    const fs::path info_path_;
    std::optional<DropAnnouncer> drops_;
    std::optional<SpoolDrainer> spool_;
    std::optional<milliseconds> pulse_;
    std::uint64_t wait_ms_ = 500;
    std::size_t delivered_ = 0;
    bool broken_ = false;
    Holder holder_ = Holder::Reader;
    bool hold_failed_ = false;
    // Whether the message being printed stands in the wrapper's record, written by us.
    bool recorded_ = false;
    bool lock_said_ = false;
    bool watch_ready_ = false;
    fs::file_time_type record_mtime_{};
    Clock::time_point record_read_at_{};
    bool record_names_another_ = false;
    Clock::time_point idle_since_ = Clock::now();
};

int Session::run() {
    for (;;) {
        // A listener lives for hours: a folder another command removed meanwhile (a stop, a
        // clean-up) is made again on this pass rather than taken as still there.
        forget_checked_folders();
        // Nobody reads us any more: stop before claiming messages into a dead pipe.
        if (platform::stdout_reader_gone()) broken_ = true;
        if (broken_ || perch_stopped() || platform::stop_signal_received()) return end_code();
        pulses_.fire_due();
        if (drops_) drops_->pass();
        drain_spool();
        if (done()) return end_code();

        if (pulse_ && Clock::now() - idle_since_ >= *pulse_) {
            // A message already waiting on the socket wins over the trigger.
            serve(Clock::now());
            drain_spool();
            if (done()) return end_code();
            if (Clock::now() - idle_since_ >= *pulse_) {
                if (!platform::write_stdout_line("PULSE_TRIGGER")) broken_ = true;
                return end_code();
            }
        }
        std::uint64_t base = wait_ms_;
        if (pulse_) {
            const auto left =
                std::chrono::duration_cast<milliseconds>(idle_since_ + *pulse_ - Clock::now());
            base = std::min<std::uint64_t>(
                base, static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 0)));
        }
        serve(compute_loop_deadline(base, pulses_.next_epoch()));
        if (done() || platform::stop_signal_received()) return end_code();
    }
}

// Writes the record (through `update_record`) and, unless the perch is a psyche
// perch, the `ready` marker.
Status set_up_perch(const PollOptions& opt) {
    const auto dir = perch_dir(opt.id);
    if (auto made = platform::create_private_dirs(dir); !made) return made;
    // A psyche's inner poll runs every turn, and its wrapper names itself: the walk of the
    // process table (some thirty reads on Linux) is then not needed.
    auto parent = opt.psyche ? parent_named_by_wrapper(opt.id, platform::env_get(WRAPPER_PID_ENV),
                                                       platform::env_get(WRAPPER_PERCH_ENV),
                                                       platform::own_parent_pid())
                             : std::nullopt;
    if (!parent) parent = get_parent_pid();
    const auto repo_names = derive_current_repo_names();
    auto w = update_record(opt.id, [&](std::optional<InfoJson>& rec) {
        std::optional<std::string> earlier_session;
        if (rec) earlier_session = rec->session_id;
        const std::string session = choose_session_id(
            opt.session_id, platform::env_get_nonempty("ZARN_SESSION_ID"), earlier_session);
        // Beside the record and before it names us, so that a stop can tell us from a later
        // process on our pid; the same for the Claude Code process (or wrapper) we run under.
        record_own_start(dir);
        record_client_start(dir, parent);
        rec = start_record(opt, session, static_cast<std::uint32_t>(platform::current_pid()),
                           parent, rec, repo_names);
        return RecordWrite::Write;
    });
    if (!w) return w;
    // A psyche perch's marker belongs to whoever starts its wrapper: removing it is how that
    // wrapper is told to stop, so the listener never brings it back.
    if (!opt.psyche) {
        if (auto made =
                platform::touch_private_file(ready_file(opt.id), platform::MarkerContents::Keep);
            !made) {
            return make_error(ErrorKind::Io,
                              "cannot create the ready marker: " + made.error().message);
        }
    }
    return {};
}

// Runs the same listener in the newer executable; nothing when it could not be started.
std::optional<int> rerun_in(const fs::path& exe, const PollOptions& opt) {
    EnvPairs pairs{{HANDOFF_CHILD_ENV, "1"}};
    // The option does not travel in the re-run's arguments; the variable carries it.
    if (opt.session_id) pairs.emplace_back("ZARN_SESSION_ID", *opt.session_id);
    auto rc = spawn_and_wait_inherit_stdio(exe, argv_rewrite(opt.id, opt.live, opt.psyche), pairs);
    if (!rc) {
        trace::line("[POLL] re-run in " + platform::path_to_utf8(exe) +
                    " failed: " + rc.error().message);
        return std::nullopt;
    }
    // Exit 2 means a hand-over deferral and nothing else: never pass it on from here.
    return *rc == HANDOFF_DEFER_EXIT ? 1 : *rc;
}

}  // namespace

int poll_main(const PollOptions& opt) {
    if (!is_valid_perch_id(opt.id)) return fail_poll(InvalidAgentId{opt.id}.text());
    if (opt.session_id && !is_session_id_shape(*opt.session_id)) {
        return fail_poll("INVALID_SESSION_ID: '" + *opt.session_id +
                         "' is neither a UUID nor a synthetic session id");
    }
    const bool under_wrapper =
        platform::env_get(UNDER_WRAPPER_ENV) == std::optional<std::string>("1");
    // A wrapper that looked for a newer version just before starting this poll would only have
    // the same build run once more here; its next turn looks again.
    const bool wrapper_looked =
        under_wrapper && platform::env_get(WRAPPER_LOOKED_ENV) == std::optional<std::string>("1");
    // Before anything is bound or written: a deferring poll leaves the perch as it found it.
    std::optional<fs::path> newer;
    if (!wrapper_looked) {
        newer = handoff_available([](const fs::path& exe, const std::string& why) {
            trace::line("[POLL] not handing over to " + platform::path_to_utf8(exe) + ": " + why);
        });
    }
    const bool stream = !opt.once && !opt.pulse_interval_s;
    switch (decide_handoff(newer.has_value(), under_wrapper, stream, is_handoff_child())) {
        case HandoffAction::Defer:
            std::fprintf(stderr, "HANDOFF_DEFER: %s\n", opt.id.c_str());
            return HANDOFF_DEFER_EXIT;
        case HandoffAction::Rerun:
            if (auto rc = rerun_in(*newer, opt)) return *rc;
            break;
        case HandoffAction::Stay:
            break;
    }

    // With standard output closed, the first file we open could take its place.
    if (platform::stdout_reader_gone()) return fail_poll("POLL_ENDED: standard output is closed");
    platform::watch_stop_signals();
    const std::uint64_t wait = std::clamp<std::uint64_t>(opt.timeout_ms, MIN_WAIT_MS, MAX_WAIT_MS);
    auto listener = Listener::bind(opt.id, milliseconds(static_cast<std::int64_t>(wait)));
    if (!listener) return fail_poll(listener.error().message);
    if (auto s = set_up_perch(opt); !s) {
        std::fprintf(stderr, "[POLL] perch record not written: %s\n", s.error().message.c_str());
    }
    // Only the wrapper's own one-shot poll: anyone else who runs it reads the message himself.
    const Holder holder =
        opt.psyche && opt.once && under_wrapper ? Holder::Wrapper : Holder::Reader;
    Session session(opt, *listener, holder);
    return session.run();
}

}  // namespace zarn
