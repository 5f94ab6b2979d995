#include "common/host/session_start.h"

#include <cstdio>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/host/auto_pick.h"
#include "common/host/env_file.h"
#include "common/host/hook_input.h"
#include "common/host/reorientation.h"
#include "common/host/session_resume.h"
#include "common/host/settings_sync.h"
#include "common/host/version_trampoline.h"
#include "common/process/process_lookup.h"
#include "common/session/perch_common.h"
#include "common/session/session_lookup.h"
#include "util/fatal.h"

namespace zarn::plugin_session_start {

namespace {

// A stop inside one step (a home that cannot be created, a file-system error) skips that step
// only; the session still gets the others.
template <class Step>
auto guarded(Step step) -> decltype(step()) {
    try {
        return step();
    } catch (const Fatal&) {
    } catch (...) {
    }
    return decltype(step())();
}

}  // namespace

void write_env_vars() {
    auto exe = current_executable_text();
    if (!exe || !env_file_path()) return;
    auto zarn_line = export_line("ZARN", *exe);
    auto live_line = export_line("LIVE", *exe + " live");
    if (!zarn_line || !live_line) return;
    (void)append_to_env_file(*zarn_line + *live_line);
}

void write_session_id(std::string_view input) {
    auto id = input_session_id(input);
    if (!id || !is_session_id_shape(*id)) return;
    if (auto line = export_line("ZARN_SESSION_ID", *id)) (void)append_to_env_file(*line);
}

std::optional<std::string> snapshot_prior_session_id(std::string_view input) {
    if (!input_session_id(input)) return std::nullopt;
    // Never through the session-id lookup: with no record on the new id yet it falls back to the
    // parent process and rewrites the record, and the snapshot would read the new id.
    auto perch = find_perch_by_parent_pid();
    if (!perch) return std::nullopt;
    auto info = read_info_json(info_file(*perch));
    if (!info || info->session_id.empty()) return std::nullopt;
    return info->session_id;
}

void refresh_info_json_session_id(std::string_view input) {
    auto id = input_session_id(input);
    if (!id) return;
    auto perch = find_perch_by_client_session(*id);
    if (!perch) perch = find_perch_by_parent_pid();
    if (!perch) return;
    patch_session_id(*perch, *id);
}

ContextSteps& context_steps() {
    static ContextSteps steps{
        [](std::string_view input, const std::optional<std::string>& prior) {
            return inject_reorientation_if_needed(input, prior);
        },
        [](std::string_view input) { return auto_pick_context(input); },
        [](std::string_view input) {
            return resume::active_perch_context(resume::session_caller(input));
        },
    };
    return steps;
}

std::string context_output(const std::optional<std::string>& auto_pick, const std::string& resume) {
    if (!auto_pick) return resume;
    if (resume.empty()) return hook_specific_output_line("SessionStart", *auto_pick);
    return hook_specific_output_line("SessionStart", *auto_pick + "\n" + resume);
}

void run_with_input(const std::string& input) {
    // Several steps look for the session's Claude Code process; one walk of the process table
    // answers them all.
    const ParentPidMemo parent_pid_memo;
    guarded([&] { write_session_id(input); });
    const auto prior = guarded([&] { return snapshot_prior_session_id(input); });
    guarded([&] { refresh_info_json_session_id(input); });
    guarded([] { version_trampoline(); });
    guarded([] { sync_settings_json(); });
    auto& steps = context_steps();
    if (guarded([&] { return steps.reorient(input, prior); })) return;
    const auto pick = guarded([&] { return steps.auto_pick(input); });
    const auto rest = guarded([&] { return steps.resume(input); });
    const std::string out = context_output(pick, rest);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

void run() {
    guarded([] { write_env_vars(); });
    const std::string input = guarded([] { return read_hook_input(); });
    run_with_input(input);
}

}  // namespace zarn::plugin_session_start
