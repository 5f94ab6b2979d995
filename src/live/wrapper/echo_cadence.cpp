/*
 * Decides on each turn whether an echo commune is due, from the age of a sentinel file in the
 * psyche perch and the time since the last fire recorded in the caller's memory. The smaller of
 * those two ages is compared with ECHO_COMMUNE_WINDOW: while it is younger, only a shorter next
 * pulse is asked for; once it is old enough, Self's session id is read and the fire callback runs.
 * A successful fire, or a missing session id, removes the sentinel, and only a successful fire
 * records its time in memory. Times are compared as whole seconds plus nanoseconds.
 */
#include "live/wrapper/echo_cadence.h"

#include <limits>
#include <system_error>

#include "common/home/perch_record.h"
#include "common/home/zarnery.h"
#include "common/session/perch_common.h"
#include "platform/file_birth.h"

namespace zarn {

namespace {

// Stands in when a file's birth time lies after now, so such a sentinel counts as old enough to
// fire.
constexpr EchoDuration LARGEST_AGE{std::numeric_limits<std::uint64_t>::max(), 0};

// `later` - `earlier`, or nothing when `earlier` is the later one.
std::optional<EchoDuration> elapsed(std::int64_t earlier_s, std::uint32_t earlier_ns,
                                    std::int64_t later_s, std::uint32_t later_ns) {
    // The borrow below needs this order check: e.g. 10.8 s to 12.2 s gives s=2, ns=-600000000,
    // then 1 s and 400000000 ns.
    if (earlier_s > later_s || (earlier_s == later_s && earlier_ns > later_ns)) return std::nullopt;
    std::uint64_t s = static_cast<std::uint64_t>(later_s) - static_cast<std::uint64_t>(earlier_s);
    std::int64_t ns = static_cast<std::int64_t>(later_ns) - earlier_ns;
    if (ns < 0) {
        ns += 1000000000;
        --s;
    }
    return EchoDuration{s, static_cast<std::uint32_t>(ns)};
}

std::pair<std::int64_t, std::uint32_t> split(std::chrono::system_clock::time_point t) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Floors toward the past for times before the epoch: -1.5e9 ns gives s=-1, rest=-500000000,
    // then s=-2, rest=500000000.
    std::int64_t s = ns / 1000000000;
    std::int64_t rest = ns % 1000000000;
    if (rest < 0) {
        rest += 1000000000;
        --s;
    }
    return {s, static_cast<std::uint32_t>(rest)};
}

EchoDuration since(std::chrono::system_clock::time_point then,
                   std::chrono::system_clock::time_point now) {
    const auto [ts, tn] = split(then);
    const auto [ns_, nn] = split(now);
    // A `then` later than `now` counts as zero elapsed.
    return elapsed(ts, tn, ns_, nn).value_or(EchoDuration{});
}

// Self's current session id, when its record reads and holds one we may use as a path part.
std::optional<std::string> usable_session_id(std::string_view self_id) {
    auto info = read_info_json(info_file(self_id));
    if (!info || !is_session_id_shape(info->session_id)) return std::nullopt;
    return info->session_id;
}

void remove_sentinel(const std::filesystem::path& sentinel) {
    std::error_code ec;
    // A failed or already-done removal is ignored through the error code.
    std::filesystem::remove(sentinel, ec);
}

}  // namespace

std::optional<SentinelAge> sentinel_reading(const std::filesystem::path& sentinel,
                                            std::chrono::system_clock::time_point now) {
    auto birth = platform::file_birth_time(sentinel);
    if (!birth) return std::nullopt;
    const auto [now_s, now_ns] = split(now);
    auto age = elapsed(birth->time.seconds, birth->time.nanos, now_s, now_ns);
    // is_creation is false when the file system gave a modification time in place of a creation
    // time.
    return SentinelAge{age.value_or(LARGEST_AGE), birth->is_creation};
}

std::optional<EchoDuration> sentinel_age(const std::filesystem::path& sentinel) {
    auto reading = sentinel_reading(sentinel, std::chrono::system_clock::now());
    if (!reading) return std::nullopt;
    return reading->age;
}

EchoFireDecision decide_echo_fire(std::optional<EchoDuration> age, EchoDuration window) {
    // A missing age fires at once; otherwise age is below window, so the subtraction below always
    // has a value.
    if (!age || *age >= window) return {EchoFireDecision::Kind::Fire, {}};
    EchoDuration remaining = *elapsed(static_cast<std::int64_t>(age->seconds), age->nanos,
                                      static_cast<std::int64_t>(window.seconds), window.nanos);
    return {EchoFireDecision::Kind::SkipSentinelFresh, remaining};
}

std::uint64_t pulse_override_for(EchoDuration remaining) {
    // Nanoseconds are dropped, and a remainder under the floor is raised to
    // ECHO_SHORT_PULSE_FLOOR.
    return remaining.seconds < ECHO_SHORT_PULSE_FLOOR ? ECHO_SHORT_PULSE_FLOOR : remaining.seconds;
}

void fire_echo_commune_if_due(const std::filesystem::path& psyche_perch, std::string_view self_id,
                              std::chrono::system_clock::time_point now, EchoCadenceMemory& memory,
                              std::optional<std::uint64_t>& next_pulse_override,
                              const CadenceLog& log, const CadenceFire& fire) {
    const auto sentinel = psyche_perch / MORE_DONE_SENTINEL;
    // Without a sentinel nothing happens, and next_pulse_override is left as it was.
    if (!platform::file_birth_time(sentinel)) return;
    std::optional<EchoDuration> age;
    if (auto reading = sentinel_reading(sentinel, now)) {
        age = reading->age;
        // Logged at most once for the life of this memory.
        if (!reading->is_creation && !memory.told_no_creation_time) {
            memory.told_no_creation_time = true;
            log("[ECHO-FIRE] cadence: this file system keeps no creation time; the sentinel's "
                "modification time stands in");
        }
    }
    if (memory.last_fire) {
        const EchoDuration since_fire = since(*memory.last_fire, now);
        // A recent fire shortens the age, so the window restarts from the fire even under an older
        // sentinel.
        if (!age || since_fire < *age) age = since_fire;
    }
    const EchoFireDecision decision = decide_echo_fire(age, ECHO_COMMUNE_WINDOW);
    if (decision.kind == EchoFireDecision::Kind::SkipSentinelFresh) {
        next_pulse_override = pulse_override_for(decision.remaining);
        return;
    }
    const auto session = usable_session_id(self_id);
    if (!session) {
        log("[ECHO-FIRE] cadence: no usable Self session_id, skipped");
        // The next idle notification writes a new sentinel.
        remove_sentinel(sentinel);
        return;
    }
    // When the fire fails, the sentinel and last_fire stay, so the next turn decides again.
    if (!fire(*session)) return;
    remove_sentinel(sentinel);
    memory.last_fire = now;
}

void fire_echo_commune_if_due(const CadenceTurn& turn, std::chrono::system_clock::time_point now) {
    fire_echo_commune_if_due(turn.psyche_perch, turn.self_id, now, turn.memory,
                             turn.next_pulse_override, turn.log, turn.fire);
}

}  // namespace zarn
