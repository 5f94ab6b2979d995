#pragma once
// The process-level figures. Each returns 0 when it measured what it set out to, 1 when the
// candidate could not be measured (a part not built yet, a listener that never registered) or
// a correctness check failed.

#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Options {
    std::string zarn;        // the candidate executable
    std::string before;      // optional: an earlier build measured in the same run (live, burst)
    std::string empty_exe;   // static empty C program
    std::string frame_send;  // static C frame sender
    std::string durable_append;  // static C append + fdatasync (reference for stored messages)
    std::string scratch;         // parent folder for scratch homes and logs
    int runs = 300;
    int warmup = 20;
    std::vector<std::string> least_work{"whoami"};
    int senders = 16;
    int messages = 500;
};

int startup_figures(const Options& o);
int live_figures(const Options& o);
int spooled_figures(const Options& o);
int burst_figures(const Options& o);
int hook_figures(const Options& o);
int psyche_figures(const Options& o);
int memory_figures(const Options& o);

// Interleaves candidate and baseline, alternating which goes first, after `warmup` unrecorded
// rounds, so drift on a busy machine lands on both sides alike.
template <typename Cand, typename Base>
void interleave(int warmup, int runs, Cand cand, Base base) {
    for (int i = -warmup; i < runs; ++i) {
        const bool record = i >= 0;
        if ((i & 1) == 0) {
            cand(i, record);
            base(i, record);
        } else {
            base(i, record);
            cand(i, record);
        }
    }
}

}  // namespace bench
