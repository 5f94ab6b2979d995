/*
 * Timing and reporting helpers. now_ns reads the monotonic clock in nanoseconds. Samples turns its
 * nanosecond list into median and p90 milliseconds by nearest rank. report prints one aligned row
 * comparing candidate with baseline and flushes it at once.
 */
#include "samples.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace bench {
namespace {

// Takes v by value, so sorting leaves the caller's samples in their order. No samples gives 0 ms.
double percentile_ms(std::vector<std::int64_t> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    // Nearest rank: the smallest sample at or above the q quantile.
    std::size_t rank = static_cast<std::size_t>(q * static_cast<double>(v.size()) + 0.999999);
    if (rank == 0) rank = 1;
    if (rank > v.size()) rank = v.size();
    return static_cast<double>(v[rank - 1]) / 1e6;
}

}  // namespace

std::int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double Samples::median_ms() const {
    return percentile_ms(ns, 0.5);
}
double Samples::p90_ms() const {
    return percentile_ms(ns, 0.9);
}

void report_header() {
    std::printf("%-44s %9s %9s   %9s %9s   %7s %7s   %5s\n", "figure", "cand med", "cand p90",
                "base med", "base p90", "ratio", "p90 r", "runs");
}

void report(const std::string& name, const Samples& candidate, const Samples& baseline) {
    const double cm = candidate.median_ms(), cp = candidate.p90_ms();
    const double bm = baseline.median_ms(), bp = baseline.p90_ms();
    // A ratio is printed as 0 when the baseline value is 0. The runs column counts only the
    // candidate's samples.
    std::printf("%-44s %7.3fms %7.3fms   %7.3fms %7.3fms   %6.2fx %6.2fx   %5zu\n", name.c_str(),
                cm, cp, bm, bp, bm > 0 ? cm / bm : 0.0, bp > 0 ? cp / bp : 0.0,
                candidate.ns.size());
    std::fflush(stdout);
}

void report_value(const std::string& name, const std::string& value) {
    std::printf("%-44s %s\n", name.c_str(), value.c_str());
    std::fflush(stdout);
}

}  // namespace bench
