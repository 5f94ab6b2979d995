#include "common/messaging/drop_files.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "common/home/id_validate.h"
#include "common/home/zarnery.h"
#include "common/messaging/event.h"
#include "common/messaging/spool.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/test_seam.h"
#include "platform/trace.h"

namespace zarn {

std::vector<DropFile> scan_drop_files(const std::filesystem::path& dir, std::string_view id,
                                      std::vector<std::string>* skipped) {
    std::vector<DropFile> out;
    for (const char* kind : {"commune", "signoff"}) {
        const auto candidate =
            dir / ".claude" / platform::u8path(std::string(id) + "-" + kind + ".md");
        // The psyche's wrapper reads and then deletes what it is given: a link would hand it
        // some other file, and a file another user planted is not this agent's to hand over.
        auto found = platform::inspect_project_file(candidate);
        if (!found) {
            if (skipped && found.kind() != ErrorKind::NotFound) {
                skipped->push_back(drop_skipped_line(candidate, found.error()));
            }
            continue;
        }
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(candidate, ec);
        out.push_back({kind, to_forward_slash(ec ? candidate : absolute), *found});
    }
    return out;
}

std::string drop_skipped_line(const std::filesystem::path& file, const Error& why) {
    return "zarn: drop file " + platform::path_to_utf8(file) + " skipped: " + why.message + "\n";
}

void report_skipped_drop(const std::filesystem::path& file, const Error& why) {
    const std::string line = drop_skipped_line(file, why);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

namespace fs = std::filesystem;

std::chrono::milliseconds drop_repeat_interval() {
    return platform::seam_limit(DROP_REPEAT_TEST_ENV, DROP_REPEAT_INTERVAL);
}

DropAnnouncer::DropAnnouncer(std::string self_id, fs::path project_dir,
                             std::chrono::milliseconds repeat_after)
    : self_id_(std::move(self_id)),
      psyche_id_(self_id_ + std::string(PSYCHE_SUFFIX)),
      project_dir_(std::move(project_dir)),
      repeat_after_(repeat_after) {}

bool DropAnnouncer::announce(const std::string& envelope) {
    // Spooled, not sent live: the psyche's spool then shows whether the announcement was taken.
    const Status r = spool_message(psyche_id_, self_id_, envelope, zarnery_dir());
    if (!r)
        trace::line("[FILE-DROP] announcing to " + psyche_id_ + " failed: " + r.error().message);
    return r.ok();
}

bool DropAnnouncer::still_waiting(const std::string& envelope) const {
    const auto rows = peek_all(psyche_id_, zarnery_dir());
    if (!rows) return true;  // unknown: rather wait than pile up copies
    for (const auto& row : *rows) {
        if (row.body == envelope) return true;
    }
    return false;
}

void DropAnnouncer::pass() {
    std::error_code ec;
    if (!fs::exists(info_file(psyche_id_), ec)) return;
    std::vector<std::string> skipped;
    const auto found = scan_drop_files(project_dir_, self_id_, &skipped);
    // A file passed over is said once while it stays as it is, not at every look.
    for (const auto& line : skipped) {
        if (std::find(reported_.begin(), reported_.end(), line) != reported_.end()) continue;
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    reported_ = std::move(skipped);
    const auto now = std::chrono::steady_clock::now();
    std::map<std::string, Seen> next;
    for (const auto& d : found) {
        Seen cur;
        cur.identity = d.identity;
        const std::string envelope = compose_file_drop_event(d.kind, d.path, self_id_);
        const auto it = seen_.find(d.path);
        const bool changed = it == seen_.end() || it->second.identity != cur.identity;
        if (changed) {
            cur.last = now;
            if (!announce(envelope)) continue;  // not remembered: tried again next pass
            trace::line("[FILE-DROP] announced " + d.kind + " " + d.path);
        } else {
            cur.last = it->second.last;
            if (now - cur.last >= repeat_after_) {
                cur.last = now;
                if (!still_waiting(envelope) && announce(envelope)) {
                    trace::line("[FILE-DROP] announced again " + d.kind + " " + d.path);
                }
            }
        }
        next[d.path] = cur;
    }
    // A file that went away and comes back later is new again.
    seen_ = std::move(next);
}

}  // namespace zarn
