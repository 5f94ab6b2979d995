// zarn_spool_bench: the spool's operations in one process. Each operation as the spool runs it
// (a connection of its own, opened and closed around it) against the same statements on a
// connection kept open, over spools that already hold 0, 10,000 and 100,000 delivered rows.
// Further lines price other ways to open and close the per-operation connection.
//
// Then how claims and drains grow with the history, and the CPU share of an idle listener.
//
// zarn_spool_bench --scratch DIR [--runs N] [--history "0 10000 100000"] [--zarn EXE]
//                  [--idle-seconds S] [--only growth]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/home/zarnery.h"
#include "common/messaging/spool.h"
#include "growth.h"
#include "raw_spool.h"
#include "samples.h"
#include "support/spool_drains.h"

namespace fs = std::filesystem;

namespace {

constexpr int BLOCK = 20;  // operations per side before switching sides
const std::string FROM = "bench-from";
const std::string BODY(160, 'm');

struct Spool {
    std::string perch;
    fs::path base;
    std::string file() const { return (base / perch / "spool.db").string(); }
};

// A scan over 100,000 rows takes tens of milliseconds: fewer rounds there keep the run short.
int runs_for(int runs, long history) {
    if (history >= 50000) return std::max(BLOCK, runs / 4);
    if (history >= 5000) return std::max(BLOCK, runs / 2);
    return runs;
}

void must(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "zarn_spool_bench: %s failed\n", what);
        std::exit(1);
    }
}

// Alternates blocks of the per-operation side with blocks of the kept-open side. No connection
// is open during a per-operation block, as in a real perch, so every close there is the last.
void compare(const std::string& name, int runs, const Spool& s,
             const std::function<void()>& per_op_setup, const std::function<void()>& per_op,
             const std::function<void(bench::RawSpool&)>& kept_setup,
             const std::function<void(bench::RawSpool&)>& kept_op) {
    bench::Samples a, b;
    for (int done = 0; done < runs; done += BLOCK) {
        for (int i = 0; i < BLOCK; ++i) {
            per_op_setup();
            const auto t0 = bench::now_ns();
            per_op();
            a.add(bench::now_ns() - t0);
        }
        bench::RawSpool kept(s.file());
        kept_setup(kept);
        kept_op(kept);  // warms this connection's page cache; not recorded
        for (int i = 0; i < BLOCK; ++i) {
            kept_setup(kept);
            const auto t0 = bench::now_ns();
            kept_op(kept);
            b.add(bench::now_ns() - t0);
        }
    }
    bench::report(name, a, b);
}

void spool_figures(int runs, long history, const fs::path& base) {
    Spool s{"bench-h" + std::to_string(history), base};
    must(zarn::open_spool(s.perch, s.base).ok(), "open_spool");
    { bench::RawSpool(s.file()).add_history(static_cast<int>(history)); }
    const std::string h = " [" + std::to_string(history) + " rows]";
    auto pending = [&] {
        must(zarn::spool_message(s.perch, FROM, BODY, s.base).ok(), "spool_message");
    };
    auto nothing = [] {};
    auto kept_pending = [](bench::RawSpool& k) { k.insert(FROM, BODY); };
    auto kept_nothing = [](bench::RawSpool&) {};

    compare("spool insert" + h, runs, s, nothing, pending, kept_nothing, kept_pending);
    { bench::RawSpool(s.file()).deliver_everything(); }
    compare(
        "spool claim one" + h, runs, s, pending,
        [&] {
            auto r = zarn::drain_one(s.perch, s.base);
            must(r && r->has_value(), "drain_one");
        },
        kept_pending, [](bench::RawSpool& k) { must(k.claim_one(), "claim_one"); });
    compare(
        "spool drain (1 pending)" + h, runs, s, pending,
        [&] {
            auto r = zarn::drain_non_deferred(s.perch, s.base);
            must(r && r->size() == 1, "drain_non_deferred");
        },
        kept_pending, [](bench::RawSpool& k) { must(k.drain_non_deferred() == 1, "drain"); });
}

// What a change of the open and close sequence would buy: every operation on this spool,
// set-up included, runs with the same tweaks, as it would once the spool adopted them.
void what_if(int runs, long history, const fs::path& base, const std::string& label,
             const bench::OpenTweaks& t) {
    Spool s{"bench-w" + std::to_string(history) + "-" + std::to_string(std::rand()), base};
    must(zarn::open_spool(s.perch, s.base).ok(), "open_spool");
    // Written and checkpointed with SQLite's defaults, so no variant starts from a long WAL
    // that one bulk transaction left behind.
    { bench::RawSpool(s.file()).add_history(static_cast<int>(history)); }
    const std::string h = " [" + std::to_string(history) + " rows]";
    auto insert = [&] { bench::RawSpool(s.file(), t).insert(FROM, BODY); };
    auto kept_insert = [](bench::RawSpool& k) { k.insert(FROM, BODY); };
    compare(
        "  if " + label + ": insert" + h, runs, s, [] {}, insert, [](bench::RawSpool&) {},
        kept_insert);
    { bench::RawSpool(s.file(), t).deliver_everything(); }
    compare(
        "  if " + label + ": claim one" + h, runs, s, insert,
        [&] { must(bench::RawSpool(s.file(), t).claim_one(), "claim_one"); }, kept_insert,
        [](bench::RawSpool& k) { must(k.claim_one(), "claim_one"); });
}

}  // namespace

int main(int argc, char** argv) {
    std::string scratch;
    int runs = 200;
    std::vector<long> histories{0, 10000, 100000};
    std::string zarn_path;
    int idle_seconds = 10;
    bool growth_only = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--scratch")
            scratch = v;
        else if (a == "--zarn")
            zarn_path = v;
        else if (a == "--idle-seconds")
            idle_seconds = std::atoi(v.c_str());
        else if (a == "--only")
            growth_only = v == "growth";
        else if (a == "--runs")
            runs = std::atoi(v.c_str());
        else if (a == "--history") {
            histories.clear();
            std::istringstream in(v);
            for (long n; in >> n;) histories.push_back(n);
        }
    }
    if (scratch.empty() || runs <= 0) {
        std::fputs(
            "usage: zarn_spool_bench --scratch DIR [--runs N] [--history \"0 10000 100000\"]\n",
            stderr);
        return 64;
    }
    const fs::path home = fs::path(scratch) / "spool-home";
    fs::remove_all(home);
    fs::create_directories(home);
    setenv("MIVO_HOME", home.c_str(), 1);
    const fs::path base = zarn::zarnery_dir();

    if (growth_only) {
        bench::growth_figures(runs, histories, base);
        if (!zarn_path.empty()) {
            bench::idle_listener_figure(zarn_path, histories.empty() ? 0 : histories.back(),
                                        idle_seconds, base);
        }
        fs::remove_all(home);
        return 0;
    }
    std::printf(
        "spool operations in process: candidate = a connection of its own per operation "
        "(as the spool runs them), baseline = the same statements on a connection kept open\n");
    bench::report_header();
    for (long h : histories) spool_figures(runs_for(runs, h), h, base);

    // The same operations through the C API, opened in other ways: what the spool's own
    // choice buys against SQLite's default, and what further changes would buy.
    std::printf("\nvariants of the per-operation connection (same baseline):\n");
    bench::OpenTweaks sqlite_default;
    bench::OpenTweaks no_ckpt;
    no_ckpt.no_checkpoint_on_close = true;
    bench::OpenTweaks no_ckpt_small = no_ckpt;
    no_ckpt_small.autocheckpoint_pages = 64;
    bench::OpenTweaks no_ckpt_normal = no_ckpt;
    no_ckpt_normal.synchronous_normal = true;
    bench::OpenTweaks mmap = no_ckpt;
    mmap.mmap_bytes = 256LL << 20;
    const long small = 0, large = histories.empty() ? 0 : histories.back();
    what_if(runs, small, base, "checkpoint on close (SQLite default)", sqlite_default);
    what_if(runs, small, base, "no checkpoint on close (as the spool)", no_ckpt);
    what_if(runs, small, base, "no checkpoint, auto-checkpoint 64", no_ckpt_small);
    what_if(runs, small, base, "no checkpoint, synchronous=NORMAL", no_ckpt_normal);
    what_if(runs_for(runs, large), large, base, "checkpoint on close (SQLite default)",
            sqlite_default);
    what_if(runs_for(runs, large), large, base, "no checkpoint on close (as the spool)", no_ckpt);
    what_if(runs_for(runs, large), large, base, "no checkpoint, mmap 256 MiB", mmap);
    bench::growth_figures(runs_for(runs, large), histories, base);
    if (!zarn_path.empty()) {
        bench::idle_listener_figure(zarn_path, large, idle_seconds, base);
    }
    fs::remove_all(home);
    return 0;
}
