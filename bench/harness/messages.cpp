// One message at a time: `zarn send` to a listening perch (until the listener prints the EVENT
// line) and to a perch whose listener has ended (until the row is committed and the sender exits),
// against a static C program that writes the same frame to a plain loopback listener.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "figures.h"
#include "home.h"
#include "samples.h"
#include "spawn.h"

namespace bench {
namespace {

const std::string FROM = "bench-from";

std::string body_of(int i) {
    return "bench message " + std::to_string(i + 1000000);
}

// The baseline round: spawn the static sender, take its frame, acknowledge by closing, reap.
struct BaselineRound {
    std::int64_t to_frame = 0;
    std::int64_t to_exit = 0;
    bool ok = false;
};

BaselineRound baseline_round(const Spawner& spawner, const Options& o, PlainListener& plain,
                             int i) {
    BaselineRound r;
    const std::string body = body_of(i);
    const std::int64_t t0 = now_ns();
    const pid_t pid = spawner.spawn({o.frame_send, std::to_string(plain.port()), FROM, body});
    const auto text = plain.take_frame(10000);
    const std::int64_t t1 = now_ns();
    const int rc = wait_exit(pid);
    const std::int64_t t2 = now_ns();
    r.to_frame = t1 - t0;
    r.to_exit = t2 - t0;
    r.ok = rc == 0 && text && *text == "__REPLY_TO__:" + FROM + "\n" + body + "\n";
    return r;
}

// One zarn executable with its own home and its own `zarn poll` listener, so that an earlier
// build measured in the same run never shares a registry or a spool with the candidate.
class LiveRig {
  public:
    LiveRig(const Options& o, const std::string& zarn, const std::string& tag)
        : o_(o),
          zarn_(zarn),
          tag_(tag),
          home_(o.scratch),
          spawner_(home_.env()),
          listener_(spawner_, zarn, target_, o.scratch + "/live-listener" + tag + ".log") {}

    bool ready() { return listener_.wait_ready(home_, 10000); }
    const std::string& target() const { return target_; }

    // One message: spawn to the EVENT line and spawn to the sender's exit.
    void round(int i, bool rec) {
        const std::string body = body_of(i);
        const std::string body_file = home_.root() + "/body.txt";
        write_text_file(body_file, body);
        Streams io;
        io.stdin_path = body_file;
        io.stderr_path = o_.scratch + "/live-send" + tag_ + ".log";
        const std::int64_t t0 = now_ns();
        const pid_t pid = spawner_.spawn({zarn_, "send", target_, FROM}, io);
        bool seen = false;
        // Lines of earlier rounds that came late are skipped; the round ends on its own.
        while (auto line = listener_.lines().next(10000)) {
            if (line->find(body) != std::string::npos) {
                seen = true;
                break;
            }
        }
        const std::int64_t t1 = now_ns();
        const int rc = wait_exit(pid);
        const std::int64_t t2 = now_ns();
        if (!seen) ++lost;
        if (rc != 0) ++failed_sends;
        if (rec) {
            line.add(t1 - t0);
            exit.add(t2 - t0);
        }
    }

    std::string checks() const {
        const long long spooled = home_.count_rows(target_, "1 = 1");
        return "not seen " + std::to_string(lost) + ", send failures " +
               std::to_string(failed_sends) + ", fell back to spool " +
               std::to_string(spooled < 0 ? 0 : spooled);
    }
    bool clean() const { return lost == 0 && failed_sends == 0; }
    void stop() { listener_.stop(); }

    Samples line, exit;
    int lost = 0, failed_sends = 0;

  private:
    const Options& o_;
    std::string zarn_, tag_;
    const std::string target_ = "bench-live";
    ScratchHome home_;
    Spawner spawner_;
    ListenerProcess listener_;
};

}  // namespace

int live_figures(const Options& o) {
    LiveRig cand(o, o.zarn, "");
    if (!cand.ready()) {
        report_value("live message", "NOT MEASURED: `zarn poll " + cand.target() +
                                         "` did not register (see live-listener.log)");
        return 1;
    }
    std::unique_ptr<LiveRig> before;
    if (!o.before.empty()) {
        before = std::make_unique<LiveRig>(o, o.before, "-before");
        if (!before->ready()) {
            report_value("live message (before)",
                         "NOT MEASURED: the earlier build's listener did not register");
            return 1;
        }
    }
    ScratchHome base_home(o.scratch);
    Spawner base_spawner(base_home.env());
    PlainListener plain;
    Samples base_frame, base_exit;
    int bad_baseline = 0;

    interleave(
        o.warmup, o.runs,
        [&](int i, bool rec) {
            // With an earlier build, the two take turns going first as well.
            if (before && (i & 2) != 0) before->round(i, rec);
            cand.round(i, rec);
            if (before && (i & 2) == 0) before->round(i, rec);
        },
        [&](int i, bool rec) {
            const BaselineRound r = baseline_round(base_spawner, o, plain, i);
            if (!r.ok) ++bad_baseline;
            if (rec) {
                base_frame.add(r.to_frame);
                base_exit.add(r.to_exit);
            }
        });

    report("live message: spawn to EVENT line", cand.line, base_frame);
    report("live message: spawn to sender exit", cand.exit, base_exit);
    report_value("  checks", cand.checks() + ", baseline failures " + std::to_string(bad_baseline));
    bool clean = cand.clean() && bad_baseline == 0;
    if (before) {
        report("  earlier build: spawn to EVENT line", before->line, base_frame);
        report("  candidate against the earlier build", cand.line, before->line);
        report_value("  earlier build checks", before->checks());
        clean = clean && before->clean();
        before->stop();
    }
    cand.stop();
    return clean ? 0 : 1;
}

int spooled_figures(const Options& o) {
    ScratchHome home(o.scratch);
    Spawner spawner(home.env());
    const std::string target = "bench-offline";
    PlainListener plain;
    const std::string body_file = home.root() + "/body.txt";
    // The earlier build, when given, stores into a spool of its own in the same home.
    const std::string before_target = target + "-before";
    Samples cand, before, base, durable;
    int failed_sends = 0, bad_baseline = 0;
    // An offline perch as a user meets one: set up by a listener that has ended since, so its
    // record names no running listener.
    const auto listened_once = [&](const std::string& zarn, const std::string& id) {
        ListenerProcess once(spawner, zarn, id, o.scratch + "/spooled-listener.log");
        if (!once.wait_ready(home, 10000)) {
            throw std::runtime_error("the listener of " + id + " never registered");
        }
        once.stop();
    };
    listened_once(o.zarn, target);
    if (!o.before.empty()) listened_once(o.before, before_target);
    const std::string append_file = home.root() + "/append.txt";
    const auto send = [&](const std::string& zarn, const std::string& to, int i, bool rec,
                          Samples& into) {
        write_text_file(body_file, body_of(i));
        Streams io;
        io.stdin_path = body_file;
        io.stderr_path = o.scratch + "/spooled-send.log";
        const std::int64_t t0 = now_ns();
        const int rc = wait_exit(spawner.spawn({zarn, "send", to, FROM}, io));
        const std::int64_t t1 = now_ns();
        if (rc != 0) ++failed_sends;
        if (rec) into.add(t1 - t0);
    };

    interleave(
        o.warmup, o.runs,
        [&](int i, bool rec) {
            // Which build goes first alternates, so neither always follows the baseline.
            if (!o.before.empty() && (i & 1) != 0) send(o.before, before_target, i, rec, before);
            send(o.zarn, target, i, rec, cand);
            if (!o.before.empty() && (i & 1) == 0) send(o.before, before_target, i, rec, before);
        },
        [&](int i, bool rec) {
            const BaselineRound r = baseline_round(spawner, o, plain, i);
            if (!r.ok) ++bad_baseline;
            if (rec) base.add(r.to_exit);
            if (o.durable_append.empty()) return;
            const std::int64_t t0 = now_ns();
            const int rc = wait_exit(spawner.spawn({o.durable_append, append_file, body_of(i)}));
            const std::int64_t t1 = now_ns();
            if (rc != 0) ++bad_baseline;
            if (rec) durable.add(t1 - t0);
        });

    report("spooled message: spawn to exit (committed)", cand, base);
    if (!durable.ns.empty()) report("  against one durable append (reference)", cand, durable);
    const long long want = o.warmup + o.runs;
    const auto committed = [&](const std::string& to) {
        return std::max(home.count_rows(to, "delivered = 0 AND from_id = '" + FROM + "'"), 0LL);
    };
    const long long rows = committed(target);
    std::string checks = "rows committed " + std::to_string(rows) + " of " + std::to_string(want);
    bool clean = rows == want;
    if (!o.before.empty()) {
        if (!durable.ns.empty())
            report("  earlier build against the durable append", before, durable);
        report("  candidate against the earlier build", cand, before);
        const long long before_rows = committed(before_target);
        checks += " (earlier build " + std::to_string(before_rows) + ")";
        clean = clean && before_rows == want;
    }
    report_value("  checks", checks + ", send failures " + std::to_string(failed_sends) +
                                 ", baseline failures " + std::to_string(bad_baseline));
    return clean && failed_sends == 0 && bad_baseline == 0 ? 0 : 1;
}

}  // namespace bench
