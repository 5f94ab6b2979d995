#pragma once
// Timings of one figure and how they are reported: median and 90th percentile of the candidate
// and of its baseline from the same run, and their ratio.

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

std::int64_t now_ns();  // monotonic clock

struct Samples {
    std::vector<std::int64_t> ns;
    void add(std::int64_t v) { ns.push_back(v); }
    double median_ms() const;
    double p90_ms() const;
};

// One report line: "name  candidate median/p90  baseline median/p90  ratio".
void report(const std::string& name, const Samples& candidate, const Samples& baseline);
// A line with a single measured value, for figures that have no per-run samples.
void report_value(const std::string& name, const std::string& value);
void report_header();

}  // namespace bench
