// One message at a time: `zarn send` to a listening perch (until the listener prints the EVENT
// line) and to a perch without a listener (until the row is committed and the sender exits),
// against a static C program that writes the same frame to a plain loopback listener.

#include <cstdio>
#include <string>

#include "figures.h"
#include "home.h"
#include "samples.h"
#include "spawn.h"

namespace bench {
namespace {

const std::string FROM = "bench-from";

std::string body_of(int i) { return "bench message " + std::to_string(i + 1000000); }

// The baseline round: spawn the static sender, take its frame, acknowledge by closing, reap.
struct BaselineRound {
    std::int64_t to_frame = 0;
    std::int64_t to_exit = 0;
    bool ok = false;
};

BaselineRound baseline_round(const Spawner& spawner, const Options& o, PlainListener& plain, int i) {
    BaselineRound r;
    const std::string body = body_of(i);
    const std::int64_t t0 = now_ns();
    const pid_t pid =
        spawner.spawn({o.frame_send, std::to_string(plain.port()), FROM, body});
    const auto text = plain.take_frame(10000);
    const std::int64_t t1 = now_ns();
    const int rc = wait_exit(pid);
    const std::int64_t t2 = now_ns();
    r.to_frame = t1 - t0;
    r.to_exit = t2 - t0;
    r.ok = rc == 0 && text && *text == "__REPLY_TO__:" + FROM + "\n" + body + "\n";
    return r;
}

}  // namespace

int live_figures(const Options& o) {
    ScratchHome home(o.scratch);
    Spawner spawner(home.env());
    const std::string target = "bench-live";
    ListenerProcess listener(spawner, o.zarn, target, o.scratch + "/live-listener.log");
    if (!listener.wait_ready(home, 10000)) {
        report_value("live message", "NOT MEASURED: `zarn poll " + target +
                                         "` did not register (see live-listener.log)");
        return 1;
    }
    PlainListener plain;
    const std::string body_file = home.root() + "/body.txt";
    Samples cand_line, cand_exit, base_frame, base_exit;
    int lost = 0, failed_sends = 0, bad_baseline = 0;

    interleave(
        o.warmup, o.runs,
        [&](int i, bool rec) {
            const std::string body = body_of(i);
            write_text_file(body_file, body);
            Streams io;
            io.stdin_path = body_file;
            io.stderr_path = o.scratch + "/live-send.log";
            const std::int64_t t0 = now_ns();
            const pid_t pid = spawner.spawn({o.zarn, "send", target, FROM}, io);
            bool seen = false;
            // Lines of earlier rounds that came late are skipped; the round ends on its own.
            while (auto line = listener.lines().next(10000)) {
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
                cand_line.add(t1 - t0);
                cand_exit.add(t2 - t0);
            }
        },
        [&](int i, bool rec) {
            const BaselineRound r = baseline_round(spawner, o, plain, i);
            if (!r.ok) ++bad_baseline;
            if (rec) {
                base_frame.add(r.to_frame);
                base_exit.add(r.to_exit);
            }
        });

    report("live message: spawn to EVENT line", cand_line, base_frame);
    report("live message: spawn to sender exit", cand_exit, base_exit);
    const long long spooled = home.count_rows(target, "1 = 1");
    report_value("  checks", "not seen " + std::to_string(lost) + ", send failures " +
                                 std::to_string(failed_sends) + ", baseline failures " +
                                 std::to_string(bad_baseline) + ", fell back to spool " +
                                 std::to_string(spooled < 0 ? 0 : spooled));
    listener.stop();
    return lost == 0 && failed_sends == 0 && bad_baseline == 0 ? 0 : 1;
}

int spooled_figures(const Options& o) {
    ScratchHome home(o.scratch);
    Spawner spawner(home.env());
    const std::string target = "bench-offline";
    PlainListener plain;
    const std::string body_file = home.root() + "/body.txt";
    {
        write_text_file(body_file, "probe");
        Streams io;
        io.stdin_path = body_file;
        const std::string missing =
            not_built(spawner, {o.zarn, "send", "bench-probe", FROM}, io, home.root() + "/probe.txt");
        if (!missing.empty()) {
            report_value("spooled message", missing);
            return 1;
        }
    }
    Samples cand, base, durable;
    int failed_sends = 0, bad_baseline = 0;
    const std::string append_file = home.root() + "/append.txt";

    interleave(
        o.warmup, o.runs,
        [&](int i, bool rec) {
            write_text_file(body_file, body_of(i));
            Streams io;
            io.stdin_path = body_file;
            io.stderr_path = o.scratch + "/spooled-send.log";
            const std::int64_t t0 = now_ns();
            const int rc = wait_exit(spawner.spawn({o.zarn, "send", target, FROM}, io));
            const std::int64_t t1 = now_ns();
            if (rc != 0) ++failed_sends;
            if (rec) cand.add(t1 - t0);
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
    const long long rows = home.count_rows(target, "delivered = 0 AND from_id = '" + FROM + "'");
    const long long want = o.warmup + o.runs;
    report_value("  checks", "rows committed " + std::to_string(rows < 0 ? 0 : rows) + " of " +
                                 std::to_string(want) + ", send failures " +
                                 std::to_string(failed_sends) + ", baseline failures " +
                                 std::to_string(bad_baseline));
    return rows == want && failed_sends == 0 && bad_baseline == 0 ? 0 : 1;
}

}  // namespace bench
