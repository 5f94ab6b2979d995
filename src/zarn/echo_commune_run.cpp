// The `_echo-commune` run: excerpt, gate, brief job, delivery, cursor.
#include <algorithm>
#include <cstdio>

#include "cli/runner_decls.h"
#include "common/home/agent_ids.h"
#include "common/home/id_validate.h"
#include "common/home/zarnery.h"
#include "common/host/commune_cursor.h"
#include "common/host/transcript.h"
#include "common/live/claude_client.h"
#include "common/messaging/deliver.h"
#include "common/process/spawn.h"
#include "common/session/perch_common.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "zarn/echo_commune.h"

namespace zarn {
namespace echo_commune {

namespace {

struct Excerpt {
    ExcerptSource source = ExcerptSource::IoErr;
    std::uint64_t lines = 0;
};

Excerpt take_excerpt(const Args& args, const std::filesystem::path& transcript,
                     const std::filesystem::path& dst) {
    auto stats =
        extract_excerpt(transcript, dst, read_commune_cursor(args.self_id), EXCERPT_CAP_BYTES);
    if (stats) return {ExcerptSource::Ok, stats->lines};
    return {stats.kind() == ErrorKind::NotFound ? ExcerptSource::Missing : ExcerptSource::IoErr, 0};
}

// Nothing to brief means no paid call, forced or not: no transcript was found, or nothing in it
// is new. After an I/O failure the job still runs: it can read the transcript's folder itself.
bool gate_skips(const Excerpt& excerpt) {
    return excerpt.source == ExcerptSource::Missing ||
           (excerpt.source == ExcerptSource::Ok && excerpt.lines == 0);
}

struct JobOutcome {
    std::string label;  // the exit code, "timeout", or "skipped"
    bool answered = false;
    std::vector<std::string> briefs;
};

JobOutcome run_job(const std::filesystem::path& dir, const std::filesystem::path& transcript,
                   const std::filesystem::path& excerpt_file) {
    const JobCommand cmd = build_echo_commune_command(
        dir, platform::path_to_utf8(dir), platform::path_to_utf8(transcript.parent_path()),
        platform::env_all());
    // The wrapper's own client runner: it also finds a client installed as a batch script (the
    // usual npm install on Windows) and bounds the answer's size.
    const ClientRun ran =
        run_client(ClientCall{cmd.program, cmd.args, job_prompt(excerpt_file), cmd.cwd, cmd.env},
                   job_time_limit());
    if (ran.timed_out) return {"timeout", false, {}};
    if (!ran.started) return {"-1", false, {}};
    if (ran.out_over_limit) return {std::to_string(ran.exit_code), false, {}};
    return {std::to_string(ran.exit_code), ran.exit_code == 0, briefs_from_answer(ran)};
}

}  // namespace

std::optional<std::string> refuse_args(const Args& args) {
    if (!is_session_id_shape(args.session_uuid)) {
        return "invalid session id '" + printable(args.session_uuid) +
               "': must be a session UUID or <digits>-<digits>";
    }
    if (!is_valid_agent_id(args.self_id)) return InvalidAgentId{printable(args.self_id)}.text();
    if (!is_valid_perch_id(args.psyche_id)) return InvalidAgentId{printable(args.psyche_id)}.text();
    return std::nullopt;
}

int run(const Args& args) {
    if (auto why = refuse_args(args)) {
        std::fprintf(stderr, "_echo-commune: %s\n", why->c_str());
        return 1;
    }
    // Taken before the transcript is opened, so lines appended while the job runs stay new for
    // the next run.
    const std::int64_t t0 = now_unix();
    const auto dir = psyche_dir();
    const auto transcript = locate_transcript(args.self_id, args.session_uuid);
    auto reserved = reserve_excerpt_file(t0);
    Excerpt excerpt;
    if (reserved) excerpt = take_excerpt(args, transcript, *reserved);

    JobOutcome job{"skipped", false, {}};
    const bool skipped = gate_skips(excerpt);
    if (!skipped) job = run_job(dir, transcript, reserved ? *reserved : echo_input_path(t0));

    if (!job.briefs.empty()) {
        const std::string stamp = rfc3339_local(now_unix());
        const std::string from = args.self_id + "-psyche";
        dispatch_commune_markers(
            args.self_id, args.psyche_id, job.briefs, stamp, args.forward_to_self,
            [&from](const std::string& target, const std::string& body) {
                deliver_body(target, from, body);
            },
            [](const std::string& target, const std::string& from, const std::string& body) {
                deliver_body(target, from, body);
            });
    }
    agent_ids::bump(std::string(AGENT_IDS_PATH), args.self_id, BumpKind::EchoCommune);
    // A failed job leaves the cursor, so that stretch of Self's work reaches Psyche next time.
    if ((job.answered || skipped) && excerpt.source != ExcerptSource::Missing) {
        advance_commune_cursor(args.self_id, t0);
    }
    // Copies of Self's conversation must not pile up beside Psyche's memory.
    if (reserved) {
        std::error_code ec;
        std::filesystem::remove(*reserved, ec);
    }
    std::fprintf(stderr, "ECHO-COMMUNE: excerpt=%s lines=%llu job=%s briefs=%zu\n",
                 std::string(excerpt_source_name(excerpt.source)).c_str(),
                 static_cast<unsigned long long>(excerpt.lines), job.label.c_str(),
                 static_cast<std::size_t>(std::count_if(job.briefs.begin(), job.briefs.end(),
                                                        [](const auto& b) { return !b.empty(); })));
    return job.answered || skipped ? 0 : 1;
}

}  // namespace echo_commune

int run_echo_commune(const cli::EchoCommune& c) {
    return echo_commune::run({c.force, c.forward_to_self, c.session_uuid, c.self_id, c.psyche_id});
}

}  // namespace zarn
