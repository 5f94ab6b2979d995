#include "common/host/cleanup.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/home/id_validate.h"
#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/messaging/spool.h"
#include "common/session/perch_common.h"
#include "common/session/perch_discovery.h"
#include "common/session/perch_shutdown.h"
#include "common/session/session_lookup.h"
#include "platform/env.h"
#include "platform/file_text.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace zarn::cleanup {
namespace {

namespace fs = std::filesystem;

enum class Action { Skip, Remove, SoftStop };

// A record that no longer parses names no process, but its spool may still hold messages:
// those outweigh the tidy removal, so such a perch is only soft-stopped.
bool spool_may_hold_messages(const fs::path& folder) {
    auto counts = peek_spool_counts(folder / "spool.db");
    if (!counts) return counts.error().kind != ErrorKind::NotFound;
    return counts->pending > 0;
}

Action action_for(const Result<InfoJson>& info, const fs::path& folder) {
    if (!info) return spool_may_hold_messages(folder) ? Action::SoftStop : Action::Remove;
    switch (info->state) {
        case PerchState::Psyche:
            return Action::Skip;
        case PerchState::Working:
            return Action::Remove;
        default:
            return Action::SoftStop;
    }
}

void clean_perch(const fs::path& folder, const std::string& name, const Result<InfoJson>& info) {
    const Action action = action_for(info, folder);
    if (action == Action::Skip) return;
    if (info) {
        if (auto pid = info->pid.as_numeric()) {
            // Only the listener that recorded itself there, never a later holder of its pid.
            // One ended by force cannot remove its own row, and a stale row can send the next
            // sender to a port another listener holds by then: the row goes with it.
            const auto id =
                is_valid_perch_id(name) ? std::optional<std::string>(name) : std::nullopt;
            (void)end_recorded_listener(folder, id, *pid);
        }
    }
    if (action == Action::Remove) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    } else {
        soft_stop_perch(folder);
    }
    const std::string line = report_line(name);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string choose_session_id(const std::optional<std::string>& argument) {
    if (argument) return *argument;
    if (auto env = platform::env_get("ZARN_SESSION_ID")) return *env;
    return synthetic_session_id();
}

bool record_names_session(std::string_view record_text, std::string_view session_id) {
    std::string pattern = "\"session_id\":\"";
    pattern += session_id;
    pattern += '"';
    return record_text.find(pattern) != std::string_view::npos;
}

std::string report_line(std::string_view perch_name) {
    return "\x1b[36m\xe2\x9c\x96 CLEANED:" + printable(perch_name) + " (session cleanup)\x1b[0m\n";
}

void run(const std::optional<std::string>& session_id) {
    const std::string id = choose_session_id(session_id);
    clear_session_cache();
    for (const fs::path& folder : perch_folders()) {
        std::error_code ec;
        // A link in the perch tree is not a perch of ours: cleaning it would act on whatever it
        // points to.
        if (fs::is_symlink(fs::symlink_status(folder, ec))) continue;
        auto text = read_utf8_file(folder / "info.json");
        if (!text || !record_names_session(*text, id)) continue;
        clean_perch(folder, platform::path_to_utf8(folder.filename()), InfoJson::from_json(*text));
    }
}

}  // namespace zarn::cleanup
