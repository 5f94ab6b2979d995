// The `stop` command: ends a perch's recorded listener and takes the perch out of service while
// keeping its record and its undelivered messages.

#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "cli/runner_decls.h"
#include "common/home/id_validate.h"
#include "common/home/zarnery.h"
#include "common/session/perch_common.h"
#include "common/session/perch_shutdown.h"
#include "platform/fs.h"

namespace zarn {
namespace {

void stop_one_perch(const std::string& id, const InfoJson& info) {
    const PerchStop done = stop_perch(id, info);
    switch (done.listener) {
        case ListenerEnd::NoProcess:
            break;
        case ListenerEnd::Ended:
            std::printf("%s: ended listener process %u\n", id.c_str(), *done.pid);
            break;
        // Also when the pid now names another process: that one is not ours to end.
        case ListenerEnd::AlreadyGone:
            std::printf("%s: listener process %u is already gone\n", id.c_str(), *done.pid);
            break;
    }
    std::printf("%s: stopped\n", id.c_str());
}

int stop_by_id(const std::string& id) {
    if (!is_valid_perch_id(id)) {
        std::fprintf(stderr, "%s\n", validate_agent_id(id).error().message.c_str());
        return 1;
    }
    auto info = read_perch_record(perch_dir(id));
    if (!info) {
        // A record that is there but does not read is not a missing perch: say where it is.
        std::error_code ec;
        const auto record = info_file(id);
        if (std::filesystem::exists(std::filesystem::symlink_status(record, ec))) {
            std::fprintf(stderr,
                         "The record of perch %s cannot be read: %s; move it aside, then run "
                         "`zarn setup %s`\n",
                         id.c_str(), printable(platform::path_to_utf8(record)).c_str(), id.c_str());
        } else {
            std::fprintf(stderr, "No perch named %s\n", id.c_str());
        }
        return 1;
    }
    stop_one_perch(id, *info);
    return 0;
}

int stop_all() {
    int stopped = 0;
    for (const auto& [id, info] : sorted_perches()) {
        if (is_service_perch(info.state) || !is_perch_online(id)) continue;
        // Folder names are only known to be safe path components; stop only real perch ids.
        if (!is_valid_perch_id(id)) continue;
        stop_one_perch(id, info);
        ++stopped;
    }
    if (stopped == 0) std::printf("No online perches to stop.\n");
    return 0;
}

}  // namespace

int run_stop(const cli::Stop& args) {
    int rc = 0;
    if (args.id && args.all) {
        std::fputs("stop takes an id or --all, not both\n", stderr);
        return 64;
    }
    if (args.id) {
        rc = stop_by_id(*args.id);
    } else if (args.all) {
        rc = stop_all();
    } else if (auto own = find_calling_perch()) {
        rc = stop_by_id(*own);
    } else {
        std::fputs("No perch belongs to this session; give an id or --all\n", stderr);
        return 1;
    }
    return std::fflush(stdout) == 0 ? rc : 1;
}

}  // namespace zarn
