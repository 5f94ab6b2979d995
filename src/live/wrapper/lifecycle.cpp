#include "live/wrapper/lifecycle.h"

#include <limits>

#include "live/wrapper/log_format.h"

#include "common/home/zarnery.h"
#include "common/messaging/event.h"
#include "common/messaging/spool.h"
#include "live/wrapper/state.h"

namespace zarn {

std::int64_t instant_to_epoch_at(Instant then, Instant now, std::int64_t now_unix) {
    const auto age =
        then < now ? std::chrono::duration_cast<std::chrono::seconds>(now - then).count() : 0;
    // now_unix is at least 0 and age at least 0, so the difference cannot overflow.
    return now_unix - age;
}

Instant epoch_to_instant_at(std::int64_t epoch, Instant now, std::int64_t now_unix) {
    // `now_unix - epoch` itself overflows for an epoch near the lowest value.
    if (epoch >= now_unix) return now;
    if (epoch < 0 && now_unix > std::numeric_limits<std::int64_t>::max() + epoch) return now;
    const std::int64_t age = now_unix - epoch;
    // Seconds turned into the clock's ticks overflow past about 292 years, and the earlier
    // instant must still lie within the clock's range; either way out gives now.
    using Ticks = Instant::duration;
    const auto max_seconds = std::chrono::duration_cast<std::chrono::seconds>(Ticks::max()).count();
    if (age >= max_seconds) return now;
    const Ticks back = std::chrono::duration_cast<Ticks>(std::chrono::seconds(age));
    if (now.time_since_epoch() < Ticks::min() + back) return now;
    return now - back;
}

void WrapperState::drain_stale_init_signoffs() {
    const auto base = zarnery_dir();
    auto rows = peek_all(psyche_id, base);
    if (!rows) return;
    std::vector<std::int64_t> stale;
    for (const auto& row : *rows) {
        // Decided as for a message the inner poll prints: a plain body that only mentions the
        // signoff is escaped there and is an ordinary message, so it is only ever a row whose
        // body is itself an envelope, handed on as it stands.
        if (!body_is_typed_event_envelope(row.body)) continue;
        const auto verdict =
            ports_.messaging->decide_control(event_line_for(row.from_id, row.body), self_id);
        if (verdict.arm && verdict.arm->action == ArmAction::FinalSession) stale.push_back(row.id);
    }
    if (stale.empty()) return;
    (void)mark_delivered(psyche_id, stale, base);
    log(log_text("discarded {} stale INIT_SIGNOFF(s) from spool for {}", stale.size(), psyche_id));
}

}  // namespace zarn
