#include "common/host/session_resume.h"

#include <cstdio>
#include <optional>

#include "common/home/agent_ids.h"
#include "common/home/id_validate.h"
#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/host/hook_input.h"
#include "common/live/psyche_context.h"
#include "common/process/process_lookup.h"
#include "common/session/perch_common.h"
#include "common/session/perch_discovery.h"
#include "common/session/perch_shutdown.h"
#include "common/session/session_lookup.h"
#include "platform/fs.h"
#include "util/utf8.h"

namespace zarn::resume {
namespace {

constexpr std::string_view MESSAGES_LINE =
    "- Messages arrive via Monitor stream EVENT envelope (primary) or as <zarn_messages> XML "
    "(PreToolUse hook). Bash + --once fallback also supported. Process and reply with $ZARN "
    "reply.\n";

std::string send_line(std::string_view id) {
    const std::string i(id);
    return "- Send messages: $ZARN deliver <target> " + i + " or $ZARN send <target> " + i + "\n";
}

// The "Key commands:" part of each block; the reorientation block repeats it.
std::string listener_commands(std::string_view id) {
    const std::string i(id);
    return "Key commands:\n" + std::string(MESSAGES_LINE) + send_line(id) +
           "- List active agents: $ZARN list\n"
           "- Stop listening: /mivo:listen-stop " +
           i + "\n";
}

// `live commune` reads its body from standard input and takes no message words, so the form
// shown pipes the message in: a model following the line gets a commune, not a usage error.
std::string live_commands(std::string_view id) {
    const std::string i(id);
    return "Key commands:\n"
           "- Send context updates: echo '<message>' | $LIVE commune " +
           i + "\n" + std::string(MESSAGES_LINE) + send_line(id) +
           "- Schedule reminders: $ZARN new-alarm " + i +
           " <time> -- <message>\n"
           "- Save context: $LIVE context-save " +
           i +
           " <summary>\n"
           "- Stop session: /mivo:live-stop " +
           i + "\n";
}

void print(const std::string& text) {
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The perch's folder name when it can stand unescaped in a block and on a command line.
std::optional<std::string> usable_name(const fs::path& folder) {
    std::string name = utf8::lossy(platform::path_to_utf8(folder.filename()));
    if (!is_valid_agent_id(name)) return std::nullopt;
    return name;
}

// The filters over one folder, in order: a decodable record, not a service perch, not a
// worker's name, and a positive link to the calling session (whether its numeric pid still runs
// is the caller's next question). A record that names no Claude Code process and another session
// (a listener started from a terminal) is no session's: announcing it to every session would
// hand each of them a name it does not hold and write that name into each project's history.
// The `ready` marker is not looked at. A record linked by the session id follows the session to
// its current Claude Code process.
bool belongs_to_caller(const std::string& name, const fs::path& folder, const InfoJson& info,
                       const SessionCaller& caller) {
    if (is_service_perch(info.state) || is_worker_perch(name)) return false;
    if (!perch_linked_to(folder, info, caller)) return false;
    if (caller.session_id && caller.claude)
        follow_session_client(folder, info, *caller.session_id, *caller.claude);
    return true;
}

std::string live_agent_block(const std::string& name, const InfoJson& info,
                             const fs::path& folder) {
    agent_ids::bump(std::string(AGENT_IDS_PATH), name, BumpKind::ReAttach);
    std::string out = live_block(name);
    if (auto payload = psyche_payload_source()(name)) out += psyche_context_block(name, *payload);
    // Whether its listener runs is judged as for a listener perch: a process that merely holds
    // the recorded pid now is no listener.
    const auto pid = info.pid.as_numeric();
    if (!pid || !recorded_listener_runs(folder, name, *pid)) out += orphan_warning(name);
    return out;
}

// The listener block keeps its fixed text; a perch whose listener does not run gets a warning
// after it, or the session would believe the block's "already active" and never start one. A
// text pid ("BUSY": set up and not listening yet, or a listener that ended) names no listener,
// and a numeric one counts only while it is the listener the perch recorded, as `stop` judges
// it, not whatever process holds that pid now.
std::string listener_group(const std::string& name, const InfoJson& info, const fs::path& folder) {
    std::string out = listener_block(name);
    const auto pid = info.pid.as_numeric();
    if (!pid || !recorded_listener_runs(folder, name, *pid)) out += listener_warning(name);
    return out;
}

}  // namespace

std::string listener_block(std::string_view id) {
    const std::string i(id);
    return "<zarn-active-perch id=\"" + i +
           "\" live=\"false\">\n"
           "You have an active zarn listener running as \"" +
           i +
           "\".\n"
           "\n" +
           listener_commands(id) +
           "\n"
           "DO NOT run /mivo:listen -- your listener is already active.\n"
           "</zarn-active-perch>\n";
}

std::string live_block(std::string_view id) {
    const std::string i(id);
    return "<zarn-active-perch id=\"" + i +
           "\" live=\"true\">\n"
           "You have an active live agent session running as \"" +
           i +
           "\".\n"
           "\n"
           "You are Self. Your Psyche (" +
           i +
           "-psyche) monitors you in the background.\n"
           "\n" +
           live_commands(id) +
           "\n"
           "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
           "Wait for user input or a background task to complete.\n"
           "\n"
           "DO NOT run /mivo:live or /mivo:listen -- your session is already active.\n"
           "</zarn-active-perch>\n";
}

std::string psyche_context_block(std::string_view id, std::string_view payload) {
    return "<psyche-context id=\"" + std::string(id) + "\">\n" +
           std::string(utf8::trim_white_space(payload, utf8::TrimSide::End)) +
           "</psyche-context>\n";
}

std::string orphan_warning(std::string_view id) {
    const std::string i(id);
    return "<zarn_orphan_warning id=\"" + i +
           "\">\n"
           "Your live perch exists but has no active poll listener. Messages will be queued but "
           "not delivered until you re-poll.\n"
           "\n"
           "To resume listening (primary): run this via the Monitor tool with persistent: true "
           "and description \u00ab mivo event \u00bb:\n"
           "$ZARN poll " +
           i +
           " listen --live\n"
           "Fallback (Bash): append --once and run with run_in_background: true; re-register "
           "after each message.\n"
           "\n"
           "Or revive the full live session (restarts Psyche too):\n"
           "$LIVE revive " +
           i +
           "\n"
           "</zarn_orphan_warning>\n";
}

std::string listener_warning(std::string_view id) {
    const std::string i(id);
    return "<zarn_listener_warning id=\"" + i +
           "\">\n"
           "Your perch exists but has no running listener (a line above that calls it active "
           "does not hold now). Messages will be queued and reach you only with your next tool "
           "use or prompt.\n"
           "\n"
           "To start listening (primary): run this via the Monitor tool with persistent: true "
           "and description \u00ab mivo event \u00bb:\n"
           "$ZARN poll " +
           i +
           " listen\n"
           "Fallback (Bash): append --once and run with run_in_background: true; re-register "
           "after each message.\n"
           "</zarn_listener_warning>\n";
}

std::string reorientation_block(std::string_view id, bool is_live) {
    const std::string i(id);
    std::string out =
        "<bracken-reorientation id=\"" + i + "\" live=\"" + (is_live ? "true" : "false") + "\">\n";
    out += "Your context was cleared or compacted; this session still owns the perch " + i;
    out += is_live ? ": it is Self, and its Psyche is " + i + "-psyche.\n" : ".\n";
    out += "\n";
    out += is_live ? live_commands(id) : listener_commands(id);
    out += "</bracken-reorientation>";
    return out;
}

PayloadSource& psyche_payload_source() {
    static PayloadSource source = [](std::string_view id) {
        return download_payload_for_injection(id);
    };
    return source;
}

SessionCaller session_caller(std::string_view input) {
    SessionCaller caller;
    if (auto id = input_session_id(input); id && is_session_id_shape(*id)) caller.session_id = id;
    caller.claude = get_parent_pid();
    return caller;
}

std::string active_perch_context(const SessionCaller& caller) {
    (void)zarnery_dir();
    std::string out;
    for (const fs::path& folder : perch_folders()) {
        auto name = usable_name(folder);
        if (!name) continue;
        auto info = read_perch_record(folder);
        if (!info || !belongs_to_caller(*name, folder, *info, caller)) continue;
        if (auto pid = info->pid.as_numeric(); pid && !is_process_alive(*pid)) {
            // A listener that ended without its orderly end left its pid behind: such a perch
            // gets no block, but the session still holds it and must hear that nothing listens.
            if (info->state != PerchState::Live) out += listener_warning(*name);
            continue;
        }
        out += info->state == PerchState::Live ? live_agent_block(*name, *info, folder)
                                               : listener_group(*name, *info, folder);
    }
    return out;
}

void inject_active_perch_context(const SessionCaller& caller) {
    print(active_perch_context(caller));
}

void run_with_input(std::string_view input) {
    inject_active_perch_context(session_caller(input));
}

void run() {
    const std::string input = read_hook_input();
    try {
        run_with_input(input);
    } catch (...) {
        // A home that cannot be made leaves the session without context, not with an error.
    }
}

void inject_reorientation(std::string_view id, bool is_live) {
    print(hook_specific_output_line("SessionStart", reorientation_block(id, is_live)));
}

}  // namespace zarn::resume
