#pragma once
// How the spool's costs grow with the history a perch keeps: claim and drain with one row
// pending over 0, 10,000 and 100,000 delivered rows, each against the same at 0 rows; and the
// CPU share of an idle listener over a long history.

#include <filesystem>
#include <string>
#include <vector>

namespace bench {

void growth_figures(int runs, const std::vector<long>& histories,
                    const std::filesystem::path& base);

// Starts `zarn poll` on a perch with `history` delivered rows, lets it settle, and reports its own
// CPU time (utime + stime from /proc) over `seconds` of wall time as a share of one core.
void idle_listener_figure(const std::filesystem::path& zarn, long history, int seconds,
                          const std::filesystem::path& base);

}  // namespace bench
