#include "common/host/idle.h"

#include <system_error>

#include "common/home/id_validate.h"
#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/host/hook_input.h"
#include "common/session/perch_common.h"
#include "common/session/session_lookup.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace zarn::hook_idle {
namespace {

// The echo commune's own Claude job: its idle events must not re-arm the cadence that started
// it.
bool in_echo_commune() {
    return platform::env_get_nonempty("ZARN_ECHO_COMMUNE").has_value();
}

}  // namespace

void write_more_done_sentinel(std::string_view id) {
    if (in_echo_commune() || !is_valid_agent_id(id)) return;
    auto info = read_info_json(info_file(id));
    if (!info || info->state != PerchState::Live || info->session_id.empty()) return;
    const std::string psyche = std::string(id) + std::string(PSYCHE_SUFFIX);
    std::error_code ec;
    if (!fs::exists(fs::status(ready_file(psyche), ec))) return;
    (void)platform::touch_private_file(perch_dir(psyche) / ".more-done",
                                       platform::MarkerContents::Empty);
}

std::optional<std::string> resolve_idle_perch(std::string_view input) {
    auto session = input_session_id(input);
    if (session && is_session_id_shape(*session)) return find_perch_by_client_session(*session);
    return find_perch_by_parent_pid();
}

void run() {
    // The input is taken in any case, so the host never writes into a closed pipe.
    const std::string input = read_hook_input();
    // Before any file is touched, the perch lookups included: the echo job's hooks leave no
    // trace at all.
    if (in_echo_commune()) return;
    try {
        if (auto id = resolve_idle_perch(input)) write_more_done_sentinel(*id);
    } catch (...) {
        // A home that cannot be made: silent too; nothing reads this hook's output.
    }
}

}  // namespace zarn::hook_idle
