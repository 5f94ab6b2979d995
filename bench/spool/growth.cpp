/*
 * Measures how claim and drain costs grow with a perch's history, and the CPU share of an idle
 * listener. time_history fills a perch with delivered rows through RawSpool. It then times one
 * claim and one drain per run, each with one row pending, and growth_figures sets every history
 * against a 0-row perch. idle_listener_figure forks `zarn poll`, waits for it to register and
 * reads its CPU ticks from /proc across a sleep. Any failed step ends the process through must.
 */
#include "growth.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "platform/process.h"
#include "raw_spool.h"
#include "samples.h"
#include "support/spool_drains.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

const std::string FROM = "bench-from";
const std::string BODY(160, 'm');

// Any failed step prints what failed and ends the whole process with exit code 1.
void must(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "zarn_spool_bench: %s failed\n", what);
        std::exit(1);
    }
}

struct Timings {
    Samples claim, drain;
};

// One row pending, then the operation timed; the insert is not part of the figure.
Timings time_history(int runs, long history, const fs::path& base) {
    const std::string perch = "growth-h" + std::to_string(history);
    must(zarn::open_spool(perch, base).ok(), "open_spool");
    { RawSpool((base / perch / "spool.db").string()).add_history(static_cast<int>(history)); }
    // Each call queues one message outside the timed span, so every timed operation finds exactly
    // one row pending.
    auto pending = [&] {
        must(zarn::spool_message(perch, FROM, BODY, base).ok(), "spool_message");
    };
    Timings t;
    for (int i = 0; i < runs; ++i) {
        pending();
        auto t0 = now_ns();
        auto claimed = zarn::drain(perch, base, zarn::DrainRequest{zarn::DrainScope::All, 1},
                                   [](const std::vector<zarn::ClaimedRow>&) { return true; });
        t.claim.add(now_ns() - t0);
        must(claimed && *claimed == 1, "claim one");
        pending();
        t0 = now_ns();
        auto drained = zarn::drain_non_deferred(perch, base);
        t.drain.add(now_ns() - t0);
        must(drained && drained->size() == 1, "drain");
    }
    return t;
}

// utime + stime of a process in clock ticks.
long long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces or ')', so parsing starts after the last
    // ')'; an unreadable file gives -1.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    // Skips fields 3 to 13, leaving utime (field 14) and stime (field 15) next.
    for (int n = 3; n <= 13 && (rest >> field); ++n) {
    }
    long long utime = 0, stime = 0;
    if (!(rest >> utime >> stime)) return -1;
    return utime + stime;
}

}  // namespace

void growth_figures(int runs, const std::vector<long>& histories, const fs::path& base) {
    std::printf("\nspool growth: each history against the same operation at 0 rows of history\n");
    report_header();
    // The 0-row timings are taken once and serve as the baseline for every history.
    const Timings none = time_history(runs, 0, base);
    for (long h : histories) {
        const Timings t = time_history(runs, h, base);
        const std::string at = " [" + std::to_string(h) + " rows vs 0]";
        report("claim one, own connection" + at, t.claim, none.claim);
        report("drain (1 pending), own connection" + at, t.drain, none.drain);
    }
}

void idle_listener_figure(const fs::path& zarn, long history, int seconds, const fs::path& base) {
    const std::string perch = "idle-h" + std::to_string(history);
    must(zarn::open_spool(perch, base).ok(), "open_spool");
    { RawSpool((base / perch / "spool.db").string()).add_history(static_cast<int>(history)); }
    const pid_t pid = ::fork();
    must(pid >= 0, "fork");
    // In the child, stdout goes to /dev/null and exec replaces the process; _exit(127) ends it
    // without the parent's exit handlers if exec fails.
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        ::execl(zarn.c_str(), zarn.c_str(), "poll", perch.c_str(), "listen",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Settled once it has registered and taken its first look at the spool.
    for (int i = 0; i < 500 && !zarn::lookup_address(perch, base).has_value(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The wait above is capped at 500 x 10 ms = 5 s; one more second lets the listener take its
    // first look before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long long before = cpu_ticks(pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long after = cpu_ticks(pid);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    must(before >= 0 && after >= 0, "reading the listener's CPU time");
    // Ticks over ticks per second give CPU seconds: 25 ticks at 100 per second over 10 s of wall
    // time is 0.25 / 10, "2.50% of a core".
    const double share =
        static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / wall;
    char text[96];
    std::snprintf(text, sizeof text, "%.2f%% of a core (%lld ticks in %.1f s)", share * 100.0,
                  after - before, wall);
    report_value("idle `zarn poll` over " + std::to_string(history) + " delivered rows", text);
}

}  // namespace bench
