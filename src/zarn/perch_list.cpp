// The `list` and `list-working` commands: one stable line per perch, sorted by id.

#include <cstdio>
#include <string>
#include <vector>

#include "cli/runner_decls.h"
#include "common/home/id_validate.h"
#include "common/session/list_filter.h"
#include "common/session/perch_common.h"
#include "common/session/project_history.h"
#include "platform/clock.h"
#include "util/time.h"

namespace zarn {
namespace {

// Prints the "when_empty" text in place of an empty list, so the command always says something.
// The check of the error flag also catches a failed write from an earlier printf that the final
// flush would not report.
int print_lines(const std::vector<std::string>& lines, const char* when_empty) {
    if (lines.empty()) {
        std::printf("%s\n", when_empty);
    } else {
        for (const auto& line : lines) std::printf("%s\n", line.c_str());
    }
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

}  // namespace

int run_list(const cli::List& args) {
    const ListMode mode = list_mode_from_flags(args.all, args.offline);
    std::vector<std::string> repo_names;
    if (args.here) repo_names = derive_current_repo_names();
    // Taken once so that every line is described against the same moment.
    const std::int64_t now = now_unix();
    std::vector<std::string> lines;
    for (const auto& [id, info] : sorted_perches()) {
        // Looked up once and used both to filter and to describe, so the printed state always
        // matches the reason the perch was shown.
        const bool online = is_perch_online(id);
        if (!list_mode_shows(mode, online)) continue;
        // With no names for the current folder, no perch can overlap with it.
        if (args.here && !perch_has_any_repo_history(id, repo_names)) continue;
        lines.push_back(describe_perch(id, info, online, now));
    }
    return print_lines(lines, "No perches.");
}

int run_list_working(const cli::ListWorking& args) {
    // An id that fails validation ends with exit 1 before any perch is read.
    if (args.self_id && !is_valid_perch_id(*args.self_id)) {
        std::fprintf(stderr, "%s\n", validate_agent_id(*args.self_id).error().message.c_str());
        return 1;
    }
    const std::int64_t now = now_unix();
    std::vector<std::string> lines;
    for (const auto& [id, info] : sorted_perches()) {
        // A perch shows when its id marks it a worker or its record is in Working state. It must
        // also be a child of "self_id" when one is given, and online.
        if (!is_worker_perch(id) && info.state != PerchState::Working) continue;
        if (args.self_id && info.parent_id != *args.self_id) continue;
        if (!is_perch_online(id)) continue;
        // Passed as online because the line above has just confirmed it.
        lines.push_back(describe_perch(id, info, true, now));
    }
    return print_lines(lines, "No working perches.");
}

}  // namespace zarn
