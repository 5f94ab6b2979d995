#include "common/session/perch_common.h"

#include <algorithm>
#include <cstdio>

#include "common/home/zarnery.h"
#include "common/messaging/spool.h"
#include "common/session/session_lookup.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "util/time.h"

namespace zarn {
namespace {

bool all_of_kind(std::string_view s, bool (*pred)(char)) {
    return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

std::string pid_text(const PidValue& pid) {
    if (auto n = pid.as_numeric()) return std::to_string(*n);
    return printable(*pid.as_text());
}

std::string pending_text(const std::string& id) {
    auto counts = peek_spool_counts(perch_dir(id) / "spool.db");
    if (!counts) return counts.kind() == ErrorKind::NotFound ? "-" : "?";
    return std::to_string(counts->pending - counts->pending_deferred);
}

// Reads exactly `width` digits at `at`.
std::optional<unsigned> digits_at(std::string_view s, std::size_t at, std::size_t width) {
    if (s.size() < at + width) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (!is_ascii_digit(s[i])) return std::nullopt;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return v;
}

}  // namespace

std::string printable(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return out;
}

bool is_service_perch(PerchState state) {
    return state == PerchState::Psyche || state == PerchState::Spine || state == PerchState::Touch;
}

bool is_uuid_shape(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
    }
    return true;
}

bool is_session_id_shape(std::string_view s) {
    if (is_uuid_shape(s)) return true;
    // The synthetic form: both halves non-empty, digits only, and short enough that no
    // caller has to think about how long a path or command line it makes.
    const auto dash = s.find('-');
    if (dash == std::string_view::npos || s.size() > 48) return false;
    return all_of_kind(s.substr(0, dash), is_ascii_digit) &&
           all_of_kind(s.substr(dash + 1), is_ascii_digit);
}

std::optional<std::string> session_id_from_env() {
    auto v = platform::env_get_nonempty("ZARN_SESSION_ID");
    if (!v || !is_session_id_shape(*v)) return std::nullopt;
    return v;
}

std::optional<std::string> find_calling_perch() {
    if (auto session = session_id_from_env()) return find_perch_by_session(*session);
    return find_perch_by_parent_pid();
}

namespace {

struct StartedWallTime {
    unsigned year, month, day, hour, minute, second;
};

// "YYYY-MM-DD HH:MM:SS" at the start of a record's `started`; the zone label follows it.
std::optional<StartedWallTime> read_wall_time(std::string_view s) {
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' ||
        s[16] != ':') {
        return std::nullopt;
    }
    auto y = digits_at(s, 0, 4), mo = digits_at(s, 5, 2), d = digits_at(s, 8, 2);
    auto h = digits_at(s, 11, 2), mi = digits_at(s, 14, 2), se = digits_at(s, 17, 2);
    if (!y || !mo || !d || !h || !mi || !se || !is_valid_date(*y, *mo, *d) || *h > 23 || *mi > 59 ||
        *se > 60) {
        return std::nullopt;
    }
    return StartedWallTime{*y, *mo, *d, *h, *mi, *se};
}

// The wall time read in the reader's own zone, where the label only repeats what local time
// says.
std::optional<LocalResolution> resolve_started(std::string_view s) {
    const auto wall = read_wall_time(s);
    if (!wall) return std::nullopt;
    const LocalResolution at =
        resolve_local(wall->year, wall->month, wall->day, wall->hour, wall->minute, wall->second);
    if (at.count == 0) return std::nullopt;
    return at;
}

// The UTC offset in seconds a zone label of util/time's zone_label stands for.
std::optional<std::int64_t> label_offset(std::string_view label) {
    if (label == "PST") return -8 * 3600;
    if (label == "PDT") return -7 * 3600;
    if (label == "UTC") return 0;
    // "UTC+HH:MM" or "UTC-HH:MM"
    if (label.size() != 9 || !label.starts_with("UTC") || (label[3] != '+' && label[3] != '-') ||
        label[6] != ':') {
        return std::nullopt;
    }
    const auto hours = digits_at(label, 4, 2), minutes = digits_at(label, 7, 2);
    if (!hours || !minutes || *minutes > 59) return std::nullopt;
    const std::int64_t off = static_cast<std::int64_t>(*hours) * 3600 + *minutes * 60;
    return label[3] == '-' ? -off : off;
}

}  // namespace

std::optional<std::int64_t> parse_started(std::string_view s) {
    auto at = resolve_started(s);
    if (!at) return std::nullopt;
    return at->first;
}

std::optional<std::int64_t> parse_started_in_its_zone(std::string_view s) {
    const auto wall = read_wall_time(s);
    if (!wall || s.size() < 20 || s[19] != ' ') return std::nullopt;
    const auto offset = label_offset(s.substr(20));
    if (!offset) return std::nullopt;
    const std::int64_t as_if_utc = days_from_civil(wall->year, wall->month, wall->day) * 86400 +
                                   wall->hour * 3600 + wall->minute * 60 + wall->second;
    return as_if_utc - *offset;
}

std::string describe_perch(const std::string& id, const InfoJson& info, bool online,
                           std::int64_t now) {
    const auto started = parse_started(info.started);
    std::string line = printable(id);
    line += "  ";
    line += perch_state_name(info.state);
    line += online ? "  online" : "  offline";
    line += "  pid=" + pid_text(info.pid);
    line += "  started " + (started ? relative_time(*started, now) : std::string("?"));
    line += "  pending=" + pending_text(id);
    // A text pid keeps a perch online for the session that will listen again, but nothing
    // listens now: say so, or an ended session's perch looks like a live inbox.
    if (online && !info.pid.as_numeric()) line += "  (no listener)";
    return line;
}

PerchListing sorted_perches() {
    PerchListing perches = enumerate_perches();
    std::sort(perches.begin(), perches.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return perches;
}

}  // namespace zarn
