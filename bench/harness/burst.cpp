// Many senders at once into one stream listener: how fast the whole burst gets through, and
// whether every message arrived exactly once. The baseline is the same burst of static C
// senders into a plain loopback listener.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "home.h"
#include "samples.h"
#include "spawn.h"

namespace bench {
namespace {

// Tally::note parses this text back with a matching pattern, so the two must change together;
// sender 3, message 17 gives "burst-3-17-end".
std::string token(int sender, int message) {
    return "burst-" + std::to_string(sender) + "-" + std::to_string(message) + "-end";
}

// Counts each message seen, by the token in its text.
class Tally {
  public:
    // seen_ holds one counter per sender and message pair, laid out sender by sender, so 16
    // senders of 500 messages give 8000 slots.
    Tally(int senders, int messages)
        : senders_(senders), messages_(messages), seen_(std::size_t(senders) * messages) {}

    // Only the first "burst-" in a line is looked for, so whatever framing the listener prints
    // around the body does not matter; unparsable text or indices outside the run count as strays
    // and leave seen_ untouched.
    void note(const std::string& text) {
        int s = -1, m = -1;
        const auto at = text.find("burst-");
        if (at != std::string::npos &&
            std::sscanf(text.c_str() + at, "burst-%d-%d-end", &s, &m) == 2 && s >= 0 &&
            s < senders_ && m >= 0 && m < messages_) {
            // With 500 messages per sender, "burst-2-5-end" lands in slot 2 * 500 + 5 = 1005.
            seen_[std::size_t(s) * messages_ + m].fetch_add(1);
            total_.fetch_add(1);
            // Stamped only for counted messages, so the end of the burst is the last real arrival
            // and not the quiet wait in settle.
            last_ns_.store(now_ns());
        } else {
            strays_.fetch_add(1);
        }
    }
    long total() const { return total_.load(); }
    std::int64_t last_ns() const { return last_ns_.load(); }
    int lost() const {
        int n = 0;
        for (const auto& c : seen_) n += c.load() == 0;
        return n;
    }
    // Extra copies only: a counter at 3 adds 2, a counter at 1 adds nothing.
    int duplicated() const {
        int n = 0;
        for (const auto& c : seen_) n += c.load() > 1 ? c.load() - 1 : 0;
        return n;
    }
    int strays() const { return strays_.load(); }

  private:
    int senders_, messages_;
    std::vector<std::atomic<int>> seen_;
    std::atomic<long> total_{0};
    std::atomic<std::int64_t> last_ns_{0};
    std::atomic<int> strays_{0};
};

// Runs `senders` threads, each sending its messages one after the other; returns the number of
// sends whose process failed.
int run_senders(const Options& o, const std::function<int(int, int)>& send_one) {
    // At most o.senders sends run at once, since each thread sends its messages in order; the
    // threads capture locals by reference, which the joins before returning keep alive.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < o.senders; ++s) {
        threads.emplace_back([&, s] {
            for (int m = 0; m < o.messages; ++m) failures += send_one(s, m) != 0;
        });
    }
    for (auto& t : threads) t.join();
    return failures.load();
}

// Waits until every message was seen, or nothing new arrived for `quiet_ms`.
void settle(const Tally& tally, long expected, int quiet_ms) {
    // The quiet window restarts whenever the total moves, polling every 20 ms; the total counts
    // duplicates too, so the loop can end with a message still missing, which lost() then shows.
    long last = -1;
    std::int64_t since = now_ns();
    while (tally.total() < expected) {
        if (tally.total() != last) {
            last = tally.total();
            since = now_ns();
        } else if (now_ns() - since > std::int64_t{quiet_ms} * 1000000) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

namespace {

// When registered stays false the other fields stay zero; via_spool and stuck come from spool row
// counts, where a missing spool would give -1.
struct ZarnBurst {
    bool registered = false;
    std::int64_t ns = 0;
    long total = 0;
    int lost = 0, duplicated = 0, strays = 0, failures = 0;
    long long via_spool = 0, stuck = 0;
};

// `zarn send` processes into a `zarn poll` stream listener, in a home of its own.
ZarnBurst zarn_burst(const Options& o, const std::string& zarn, const std::string& tag) {
    // Each run gets a home of its own, so the earlier build and the candidate never share a spool
    // or registry.
    const long expected = long(o.senders) * o.messages;
    ZarnBurst r;
    ScratchHome home(o.scratch);
    Spawner spawner(home.env());
    const std::string target = "bench-burst";
    ListenerProcess listener(spawner, zarn, target, o.scratch + "/burst-listener" + tag + ".log");
    // The listener's destructor stops and reaps the process on this early return.
    if (!listener.wait_ready(home, 10000)) return r;
    r.registered = true;
    Tally cand(o.senders, o.messages);
    std::atomic<bool> reading{true};
    // The 200 ms wait on each line lets the reader notice reading going false soon after the
    // burst.
    std::thread reader([&] {
        while (reading.load()) {
            if (auto line = listener.lines().next(200)) cand.note(*line);
        }
    });
    // Taken after registration, so listener start-up is not part of the timed burst.
    const std::int64_t c0 = now_ns();
    r.failures = run_senders(o, [&](int s, int m) {
        // One body file per sender is enough: a sender's messages go one after the other, so no
        // two sends share the file at once.
        const std::string body_file = home.root() + "/body-" + std::to_string(s) + ".txt";
        write_text_file(body_file, "message " + token(s, m));
        Streams io;
        io.stdin_path = body_file;
        io.stderr_path = o.scratch + "/burst-send" + tag + ".log";
        return wait_exit(spawner.spawn({zarn, "send", target, "bench-s" + std::to_string(s)}, io));
    });
    // The candidate gets 15 s of quiet before giving up, the baseline 5 s.
    settle(cand, expected, 15000);
    // With nothing counted there is no last arrival, so the end falls back to now.
    const std::int64_t c1 = cand.last_ns() > 0 ? cand.last_ns() : now_ns();
    // The reader is joined before stop closes the pipe it reads from.
    reading = false;
    reader.join();
    listener.stop();
    r.ns = c1 - c0;
    r.total = cand.total();
    r.lost = cand.lost();
    r.duplicated = cand.duplicated();
    r.strays = cand.strays();
    // The spool is read after the listener stopped; "1 = 1" counts every row, and max turns a
    // missing spool into 0.
    r.via_spool = std::max(0LL, home.count_rows(target, "1 = 1"));
    r.stuck = std::max(0LL, home.count_rows(target, "delivered = 0"));
    return r;
}

std::string burst_checks(const ZarnBurst& r) {
    return "lost " + std::to_string(r.lost) + ", duplicated " + std::to_string(r.duplicated) +
           ", strays " + std::to_string(r.strays) + ", send failures " +
           std::to_string(r.failures) + ", went through the spool " + std::to_string(r.via_spool) +
           ", still undelivered " + std::to_string(r.stuck);
}

// Strays and spool counts are reported but do not make a run unclean.
bool burst_clean(const ZarnBurst& r) {
    return r.lost == 0 && r.duplicated == 0 && r.failures == 0;
}

}  // namespace

// Order is earlier build, candidate, then baseline; any unregistered listener or unclean run makes
// the result 1.
int burst_figures(const Options& o) {
    const long expected = long(o.senders) * o.messages;
    const std::string label =
        "burst " + std::to_string(o.senders) + "x" + std::to_string(o.messages);

    // An earlier build goes first, so the candidate is not the one that meets a cold machine.
    ZarnBurst before;
    if (!o.before.empty()) {
        before = zarn_burst(o, o.before, "-before");
        if (!before.registered) {
            report_value(label + " (before)",
                         "NOT MEASURED: the earlier build's listener did not register");
            return 1;
        }
    }
    const ZarnBurst cand = zarn_burst(o, o.zarn, "");
    if (!cand.registered) {
        report_value(label, "NOT MEASURED: `zarn poll bench-burst` did not register");
        return 1;
    }

    // Baseline: static C senders into the plain listener.
    ScratchHome home(o.scratch);
    Spawner spawner(home.env());
    PlainListener plain;
    Tally base(o.senders, o.messages);
    std::atomic<bool> serving{true};
    std::thread server([&] {
        while (serving.load()) {
            if (auto text = plain.take_frame(200)) base.note(*text);
        }
    });
    const std::int64_t b0 = now_ns();
    const int base_failures = run_senders(o, [&](int s, int m) {
        // frame_send takes PORT, FROM, BODY; the body is the token alone.
        return wait_exit(spawner.spawn({o.frame_send, std::to_string(plain.port()),
                                        "bench-s" + std::to_string(s), token(s, m)}));
    });
    settle(base, expected, 5000);
    const std::int64_t b1 = base.last_ns() > 0 ? base.last_ns() : now_ns();
    serving = false;
    server.join();

    // A burst is one measurement, so each side gets a single sample.
    Samples cs, bs;
    cs.add(cand.ns);
    bs.add(b1 - b0);
    report(label + ": whole burst", cs, bs);
    char rate[160];
    // Rate is counted messages per second: 8000 messages in 2e9 ns give 4000 msg/s; duplicates are
    // included in the count.
    std::snprintf(rate, sizeof rate, "%.0f msg/s (baseline %.0f msg/s)",
                  double(cand.total) * 1e9 / double(cand.ns),
                  double(base.total()) * 1e9 / double(b1 - b0));
    report_value("  throughput", rate);
    report_value("  checks", burst_checks(cand));
    report_value("  baseline checks", "lost " + std::to_string(base.lost()) + ", duplicated " +
                                          std::to_string(base.duplicated()) + ", send failures " +
                                          std::to_string(base_failures));
    bool clean = burst_clean(cand);
    // The earlier build is compared with both the baseline and the candidate, and its checks also
    // decide the exit status.
    if (!o.before.empty()) {
        Samples ps;
        ps.add(before.ns);
        report("  earlier build: whole burst", ps, bs);
        report("  candidate against the earlier build", cs, ps);
        report_value("  earlier build checks", burst_checks(before));
        clean = clean && burst_clean(before);
    }
    return clean ? 0 : 1;
}

}  // namespace bench
