#include "live/wrapper/orphan.h"

#include <sstream>
#include <system_error>

#include "live/wrapper/log_format.h"

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/process/spawn.h"
#include "common/session/perch_common.h"
#include "common/session/recorded_start.h"
#include "live/wrapper/echo_fire.h"

namespace zarn {

namespace {

bool has_ready(const std::string& id) {
    std::error_code ec;
    return std::filesystem::exists(ready_file(id), ec);
}

}  // namespace

std::string describe(const DispatchOutcome& outcome) {
    if (const auto* c = std::get_if<OrphanCaptured>(&outcome)) {
        return log_text("Captured(exit={} stdout_bytes={} stderr_bytes={})", c->exit_code,
                        c->stdout_bytes, c->stderr_bytes);
    }
    return "SpawnFailed(" + std::get<OrphanSpawnFailed>(outcome).error + ")";
}

std::ostream& operator<<(std::ostream& out, const DispatchOutcome& outcome) {
    return out << describe(outcome);
}

std::optional<std::string> read_self_session_uuid_from_info(const std::string& self_id) {
    auto info = read_info_json(info_file(self_id));
    if (!info || info->session_id.empty()) return std::nullopt;
    return std::move(info->session_id);
}

std::vector<std::string> build_orphan_fire_args(const std::string& session_uuid,
                                                const std::string& self_id,
                                                const std::string& psyche_id) {
    return build_inner_argv(session_uuid, self_id, psyche_id, /*force=*/true,
                            /*forward_to_self=*/false);
}

DispatchOutcome dispatch_orphan_fire(const std::filesystem::path& program,
                                     const std::vector<std::string>& args) {
    // An empty list: the child keeps the wrapper's environment, and with it the same home.
    auto ran = spawn_capture_no_inherit(program, args, {});
    if (!ran) return OrphanSpawnFailed{ran.error().message};
    return OrphanCaptured{ran->exit_code, ran->out.size(), ran->err.size()};
}

bool classify_orphan_return(bool still_gone) {
    return still_gone;
}

bool self_alive(const std::string& self_id, const std::function<bool(std::uint32_t)>& alive) {
    if (!has_ready(self_id)) return false;
    const auto perch = perch_dir(self_id);
    auto record = read_info_json(info_file(self_id));
    if (!record) return true;
    // A younger process on an ended Self's pid keeps no Psyche running, with its paid pulses;
    // one that cannot be told from Self is given the benefit of the doubt.
    if (record->parent_pid) return recorded_client(perch, *record) != RecordedClient::Gone;
    if (auto pid = record->pid.as_numeric()) return alive(*pid);
    return true;
}

}  // namespace zarn
