// Spawn to exit of the least-work commands against a static program that does nothing.

#include <cstdio>

#include "figures.h"
#include "home.h"
#include "samples.h"
#include "spawn.h"

namespace bench {
namespace {

// Times one command from spawn to reap against the same for empty_exe, both sides driven by
// interleave and recorded only when rec is set.
void one_figure(const Options& o, const std::string& label, const std::vector<std::string>& args) {
    ScratchHome home(o.scratch);
    // Both sides spawn with the scratch home's environment.
    Spawner spawner(home.env());
    std::vector<std::string> argv{o.zarn};
    argv.insert(argv.end(), args.begin(), args.end());

    // One run first, to learn what the command exits with.
    const int code = wait_exit(spawner.spawn(argv));

    Samples cand, base;
    int odd_exits = 0;
    interleave(
        o.warmup, o.runs,
        [&](int, bool rec) {
            const std::int64_t t0 = now_ns();
            const int rc = wait_exit(spawner.spawn(argv));
            const std::int64_t t1 = now_ns();
            // A run exiting with a code other than the first run's is still recorded, only counted
            // for the warning below.
            if (rc != code) ++odd_exits;
            if (rec) cand.add(t1 - t0);
        },
        [&](int, bool rec) {
            const std::int64_t t0 = now_ns();
            // The baseline's exit code is not checked.
            wait_exit(spawner.spawn({o.empty_exe}));
            const std::int64_t t1 = now_ns();
            if (rec) base.add(t1 - t0);
        });
    report(label + " (exit " + std::to_string(code) + ")", cand, base);
    if (odd_exits > 0) {
        report_value("  warning", std::to_string(odd_exits) + " runs exited with another code");
    }
}

}  // namespace

int startup_figures(const Options& o) {
    one_figure(o, "start-up: zarn --version", {"--version"});
    std::string words;
    // Joins the words with single spaces, so {"a", "b"} gives "a b" in the label.
    for (const auto& w : o.least_work) words += (words.empty() ? "" : " ") + w;
    one_figure(o, "start-up: zarn " + words, o.least_work);
    return 0;
}

}  // namespace bench
