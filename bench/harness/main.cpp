// zarn_bench: process-level figures for the zarn executable, each against a static C baseline
// measured in the same run. scripts/bench builds everything and calls this.
//
// zarn_bench FIGURE... --zarn PATH --empty PATH --frame-send PATH --scratch DIR
//            [--durable-append PATH] [--before PATH] [--runs N] [--warmup N] [--least-work "WORDS"]
//            [--senders N] [--messages N]
// FIGURE: startup, live, spooled, burst, hooks, psyche, memory.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "figures.h"
#include "samples.h"

namespace {

// Prints the synopsis to stderr; every argument error in main ends here.
int usage() {
    std::fputs(
        "usage: zarn_bench startup|live|spooled|burst|hooks|psyche|memory... --zarn PATH --empty "
        "PATH "
        "--frame-send PATH --scratch DIR [--durable-append PATH] [--before PATH] [--runs N] "
        "[--warmup N] [--least-work WORDS] "
        "[--senders N] [--messages N]\n",
        stderr);
    // 64 is the usage-error status from sysexits.
    return 64;
}

// Splits on whitespace. A blank string gives an empty vector, which the check in main then rejects
// as a usage error.
std::vector<std::string> words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options o;
    std::vector<std::string> figures;
    // Every option flag takes the next argument as its value. Any argument not starting with "--"
    // is taken as a figure name, in the order given.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        // Advances i past the value, so the loop never reads a value as a flag or a figure.
        auto value = [&]() { return std::string(argv[++i]); };
        // A flag as the last argument is a usage error, even an unknown one. This guarantees
        // value() never reads past argv.
        if (a.rfind("--", 0) == 0 && !has_value) return usage();
        // Numeric options go through atoi, so text that is not a number becomes 0. That fails the
        // runs, senders and messages checks below, but 0 is a valid warmup.
        if (a == "--zarn")
            o.zarn = value();
        else if (a == "--before")
            o.before = value();
        else if (a == "--empty")
            o.empty_exe = value();
        else if (a == "--frame-send")
            o.frame_send = value();
        else if (a == "--durable-append")
            o.durable_append = value();
        else if (a == "--scratch")
            o.scratch = value();
        else if (a == "--runs")
            o.runs = std::atoi(value().c_str());
        else if (a == "--warmup")
            o.warmup = std::atoi(value().c_str());
        else if (a == "--least-work")
            o.least_work = words(value());
        else if (a == "--senders")
            o.senders = std::atoi(value().c_str());
        else if (a == "--messages")
            o.messages = std::atoi(value().c_str());
        else if (a.rfind("--", 0) == 0)
            return usage();
        else
            figures.push_back(a);
    }
    // --before and --durable-append may be left out; each figure checks them itself. Repeated
    // flags keep the last value.
    if (figures.empty() || o.zarn.empty() || o.empty_exe.empty() || o.frame_send.empty() ||
        o.scratch.empty() || o.runs <= 0 || o.warmup < 0 || o.least_work.empty() ||
        o.senders <= 0 || o.messages <= 0) {
        return usage();
    }

    int status = 0;
    try {
        // The header row is printed once, before any figure runs.
        bench::report_header();
        for (const auto& f : figures) {
            int rc = 0;
            // An unknown figure name stops the run with the usage text, after the figures before
            // it have already printed their rows.
            if (f == "startup")
                rc = bench::startup_figures(o);
            else if (f == "live")
                rc = bench::live_figures(o);
            else if (f == "spooled")
                rc = bench::spooled_figures(o);
            else if (f == "burst")
                rc = bench::burst_figures(o);
            else if (f == "hooks")
                rc = bench::hook_figures(o);
            else if (f == "psyche")
                rc = bench::psyche_figures(o);
            else if (f == "memory")
                rc = bench::memory_figures(o);
            else
                return usage();
            // OR-ing the codes keeps any nonzero result, so one failing figure makes the exit
            // status nonzero while the later figures still run.
            status |= rc;
        }
    } catch (const std::exception& e) {
        // An exception skips every remaining figure and exits with 1.
        std::fprintf(stderr, "zarn_bench: %s\n", e.what());
        return 1;
    }
    return status;
}
