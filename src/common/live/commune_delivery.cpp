/*
 * Builds a commune from Self's trimmed text and routes it to Self's psyche: straight to a perch
 * that is ready and alive, otherwise into the spool of one whose perch exists. The commune epoch
 * and project history move only after one route succeeded, and contained turns a Fatal thrown
 * while delivering into an ordinary error.
 */
#include "common/live/commune_delivery.h"

#include <system_error>

#include "common/home/agent_ids.h"
#include "common/home/id_validate.h"
#include "common/home/zarnery.h"
#include "common/messaging/deliver.h"
#include "common/messaging/spool.h"
#include "platform/clock.h"
#include "util/fatal.h"
#include "util/utf8.h"

namespace zarn {
namespace {

// A stop raised inside delivery must not end the commune without its report.
template <class F>
auto contained(F&& f) -> decltype(f()) {
    // A Fatal becomes an Other error carrying its text, so the caller still gets a Result.
    try {
        return f();
    } catch (const Fatal& stop) {
        return make_error(ErrorKind::Other, stop.what());
    }
}

}  // namespace

Result<CommuneSent> commune_result(const std::string& self_id, const std::string& body) {
    if (!is_valid_agent_id(self_id)) {
        return make_error(ErrorKind::Invalid, InvalidAgentId{self_id}.text());
    }
    const std::string text(utf8::trim_white_space(body));
    if (text.empty()) return make_error(ErrorKind::Invalid, "empty commune body");
    const std::string psyche = self_id + std::string(PSYCHE_SUFFIX);
    const std::string commune = "COMMUNE (" + format_timestamp() + "): " + text;

    CommuneSent sent{psyche, false};
    std::error_code ec;
    // Both the ready file and a living perch are needed for direct delivery; failing either falls
    // through to the spool.
    if (std::filesystem::exists(ready_file(psyche), ec) && is_perch_alive(psyche)) {
        auto route = contained([&] { return deliver_message(psyche, "", commune); });
        if (!route)
            return make_error(route.kind(), "commune not delivered: " + route.error().message);
        // Only the Frame route counts as live.
        sent.live = *route == DeliveryRoute::Frame;
    } else if (!perch_exists(psyche)) {
        return make_error(ErrorKind::NotFound,
                          "NO_PERCH:" + psyche + " has no perch (start a live session first)");
    } else {
        auto stored = contained([&] { return spool_message(psyche, "", commune, zarnery_dir()); });
        if (!stored)
            return make_error(stored.kind(), "commune not stored: " + stored.error().message);
    }
    const std::int64_t now = now_unix();
    // A clock before the epoch is recorded as 0.
    write_last_commune_epoch(self_id, now < 0 ? 0 : now);
    agent_ids::bump(std::string(AGENT_IDS_PATH), self_id, BumpKind::Commune);
    return sent;
}

}  // namespace zarn
