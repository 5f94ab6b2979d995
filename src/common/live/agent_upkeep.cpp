/*
 * Answers what the small live commands ask of an agent's files, without taking locks. Perch
 * records are read through perch_in_state, which falls back to the perch folder when a record
 * cannot be read. live_agents_to_stop merges wrapper pid file names with psyche perches, and
 * clear_psyche deletes files only once no wrapper runs.
 */
#include "common/live/agent_upkeep.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "common/home/id_validate.h"
#include "common/home/perch_record.h"
#include "common/home/wrapper_state.h"
#include "common/home/zarnery.h"
#include "common/live/psyche_context.h"
#include "common/live/wrapper_pid_file.h"
#include "common/messaging/pulses.h"
#include "common/messaging/spool.h"
#include "common/session/perch_discovery.h"
#include "platform/fs.h"
#include "util/utf8.h"

namespace zarn {
namespace fs = std::filesystem;
namespace {

// Wrapper pid files sit directly in the zarnery folder as `.psyche-wrapper-<id>.pid`; both ends
// are stripped, so `.psyche-wrapper-ab.pid` gives `ab`, which must still pass the agent-id rule.
constexpr std::string_view PID_FILE_PREFIX = ".psyche-wrapper-";
constexpr std::string_view PID_FILE_SUFFIX = ".pid";

// The agent a pid file's name belongs to, or nothing for any other file.
std::optional<std::string> agent_of_pid_file(std::string_view name) {
    if (name.rfind(PID_FILE_PREFIX, 0) != 0 || !name.ends_with(PID_FILE_SUFFIX)) return {};
    const auto id = name.substr(PID_FILE_PREFIX.size(),
                                name.size() - PID_FILE_PREFIX.size() - PID_FILE_SUFFIX.size());
    if (!is_valid_agent_id(id)) return {};
    return std::string(id);
}

}  // namespace

namespace {

// The perch `id` exists and its record is in `state`, or cannot be read (nothing then says it is
// a perch of another kind).
bool perch_in_state(const std::string& id, PerchState state) {
    auto record = read_info_json(info_file(id));
    // A readable record decides by its state alone, so a perch of another kind is rejected even
    // though its folder exists.
    if (record) return record->state == state;
    std::error_code ec;
    return fs::is_directory(perch_dir(id), ec);
}

}  // namespace

bool live_agent_known(const std::string& id) {
    // A perch alone proves nothing: every session's listener has one, and ending it or starting
    // a paid Psyche for it on a mistyped name is the harm this guards against.
    if (perch_in_state(id, PerchState::Live) ||
        perch_in_state(id + std::string(PSYCHE_SUFFIX), PerchState::Psyche)) {
        return true;
    }
    std::error_code ec;
    // These cover a stopped agent whose perches are gone; one error code serves both calls because
    // an unreadable path just counts as absent.
    return fs::exists(ctx_md_path(id), ec) || fs::exists(psyche_wrapper_pid_file(id), ec);
}

std::string no_agent_text(const std::string& id) {
    return "NO_AGENT: " + id +
           " is not a live agent (no live perch, psyche perch or stored context)";
}

std::vector<std::string> live_agents_to_stop() {
    // A set both sorts the ids and keeps an agent found by pid file and by perch only once.
    std::set<std::string> ids;
    std::error_code ec;
    for (fs::directory_iterator it(zarnery_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        if (auto id = agent_of_pid_file(platform::path_to_utf8(it->path().filename()))) {
            ids.insert(*id);
        }
    }
    for (const auto& [perch, record] : enumerate_perches()) {
        if (record.state != PerchState::Psyche || !is_psyche_id(perch)) continue;
        // The psyche suffix's length is cut from the end of the perch id, giving the agent it
        // belongs to.
        ids.insert(perch.substr(0, perch.size() - PSYCHE_SUFFIX.size()));
    }
    return {ids.begin(), ids.end()};
}

WaitSignal pulse_wait_signal(const std::string& id, std::int64_t now) {
    // Only rows beyond the deferred ones count, and a waiting message is reported before any pulse
    // is looked at.
    if (auto counts = peek_spool_counts(perch_dir(id) / "spool.db");
        counts && counts->pending > counts->pending_deferred) {
        return WaitSignal::Message;
    }
    const auto pulses = load_with_mtime(pulse_file(id)).entries;
    const bool due = std::any_of(pulses.begin(), pulses.end(),
                                 [&](const AlarmEntry& e) { return e.epoch <= now; });
    return due ? WaitSignal::Pulse : WaitSignal::None;
}

std::string join_summary(const std::vector<std::string>& words) {
    std::string joined;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += words[i];
    }
    // Only the ends are trimmed: an empty word still leaves its blanks inside the joined text, so
    // "a", "", "b" gives "a  b".
    return std::string(utf8::trim_white_space(joined));
}

std::string context_save_section(std::string_view summary, std::string_view rfc3339_time) {
    return "\n## Context Save (" + std::string(rfc3339_time) + ")\n" + std::string(summary) + "\n";
}

ClearOutcome clear_psyche(const std::string& self_id, const ProcessPort& port) {
    // The running check comes first so a live wrapper never loses its files; nothing is changed
    // then.
    if (wrapper_running(self_id, port)) return ClearOutcome::Running;
    const fs::path perch = perch_dir(self_id + std::string(PSYCHE_SUFFIX));
    soft_stop_perch(perch);
    std::error_code ec;
    fs::remove(perch / WRAPPER_STATE_FILE, ec);
    fs::remove(perch / ".more-done", ec);
    fs::remove(psyche_wrapper_pid_file(self_id), ec);
    fs::remove(psyche_wrapper_start_file(self_id), ec);
    return ClearOutcome::Cleared;
}

}  // namespace zarn
