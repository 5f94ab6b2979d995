// The time grammar of new-alarm.
#include <limits>
#include <optional>
#include <string_view>

#include "common/messaging/pulses.h"
#include "platform/clock.h"
#include "util/time.h"
#include "zarn/new_alarm.h"

namespace zarn {
namespace {

// 9999-12-31T23:59:59Z: every instant in range formats as a four-digit local year.
constexpr std::int64_t MAX_EPOCH = 253402300799;

Error time_spec_invalid(std::string text) {
    return make_error(ErrorKind::Invalid, std::move(text));
}

// An optional '+' or '-', then one or more digits, fitting signed 64 bits; nothing else.
std::optional<std::int64_t> parse_signed(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t mag = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // This stops before mag * 10 + 9 could wrap the unsigned value. Any magnitude that passes
        // is still checked against the int64 limit below.
        if (mag > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
        mag = mag * 10 + static_cast<unsigned>(c - '0');
    }
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!neg) {
        if (mag > limit) return std::nullopt;
        return static_cast<std::int64_t>(mag);
    }
    // Negating limit + 1 as int64 would overflow, so the minimum is returned directly. For
    // example, "-9223372036854775808" gives INT64_MIN and "-9223372036854775809" is refused.
    if (mag > limit + 1) return std::nullopt;
    return mag == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                            : -static_cast<std::int64_t>(mag);
}

// now + hours*3600 + minutes*60 without overflow, inside the range we can format.
Result<std::int64_t> offset_from(std::int64_t now, std::int64_t hours, std::int64_t minutes,
                                 const std::string& spec) {
    std::int64_t h = 0, m = 0, t = 0;
    // Every product and sum is checked, so huge counts are refused instead of wrapping. Negative
    // parts are allowed: at now = 1000, "+1h30m" gives 6400, while "+-1h" gives a negative t and
    // is refused.
    if (__builtin_mul_overflow(hours, 3600, &h) || __builtin_mul_overflow(minutes, 60, &m) ||
        __builtin_add_overflow(now, h, &t) || __builtin_add_overflow(t, m, &t) || t < 0 ||
        t > MAX_EPOCH) {
        return time_spec_invalid("time spec '" + spec + "' is out of range");
    }
    return t;
}

// Every refusal quotes `spec` whole, '+' included: the user looks for the text they typed.
Result<std::int64_t> parse_relative(const std::string& spec, std::int64_t now) {
    // This drops the '+'. The first 'h' then splits hours from minutes: for "+1h30m", rest is
    // "1h30m", hours is "1" and after is "30m".
    const std::string rest = spec.substr(1);
    const std::size_t h = rest.find('h');
    if (h != std::string::npos) {
        const auto hours = parse_signed(std::string_view(rest).substr(0, h));
        if (!hours) return time_spec_invalid("invalid hours in '" + spec + "'");
        const std::string_view after = std::string_view(rest).substr(h + 1);
        // "+2h" ends at the 'h', so minutes count as 0.
        if (after.empty()) return offset_from(now, *hours, 0, spec);
        // With text after the 'h', it must end in 'm'. "+1h30" is refused here.
        if (after.back() != 'm') {
            return time_spec_invalid("unrecognized time spec '" + spec +
                                     "': expected +Nm, +Nh, or +NhMm");
        }
        const auto minutes = parse_signed(after.substr(0, after.size() - 1));
        if (!minutes) return time_spec_invalid("invalid minutes in '" + spec + "'");
        return offset_from(now, *hours, *minutes, spec);
    }
    // Without an 'h', only "+Nm" is accepted. "+30m" parses "30", and "+m" parses an empty string
    // and is refused as invalid minutes.
    if (spec.size() >= 2 && spec.back() == 'm') {
        const auto minutes = parse_signed(std::string_view(spec).substr(1, spec.size() - 2));
        if (!minutes) return time_spec_invalid("invalid minutes in '" + spec + "'");
        return offset_from(now, 0, *minutes, spec);
    }
    return time_spec_invalid("unrecognized time spec '" + spec + "': expected +Nm, +Nh, or +NhMm");
}

// Fixed-width digits at s[pos..pos+n).
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
    // The bounds are checked before any character is read, so a short string fails instead of
    // being indexed past its end.
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
}

struct WallTime {
    unsigned year, month, day, hour, minute, second;
};

// "YYYY-MM-DD?HH:MM:SS" at the start of s, with '?' one of `seps`.
std::optional<WallTime> parse_wall(std::string_view s, std::string_view seps) {
    WallTime w{};
    // The length check comes first, so every fixed index up to 18 exists. Characters after the
    // 19th are left for the caller to judge.
    if (s.size() < 19 || !digits(s, 0, 4, w.year) || s[4] != '-' || !digits(s, 5, 2, w.month) ||
        s[7] != '-' || !digits(s, 8, 2, w.day) || seps.find(s[10]) == std::string_view::npos ||
        !digits(s, 11, 2, w.hour) || s[13] != ':' || !digits(s, 14, 2, w.minute) || s[16] != ':' ||
        !digits(s, 17, 2, w.second)) {
        return std::nullopt;
    }
    // A second of 60 passes only so that the next line can fold it.
    if (!is_valid_date(w.year, w.month, w.day) || w.hour > 23 || w.minute > 59 || w.second > 60) {
        return std::nullopt;
    }
    if (w.second == 60) w.second = 59;  // a leap second counts as the second before it
    return w;
}

std::int64_t naive_epoch(const WallTime& w) {
    // The fields are counted as if the wall time were UTC. Any zone offset is applied by the
    // caller.
    return days_from_civil(w.year, w.month, w.day) * 86400 + w.hour * 3600 + w.minute * 60 +
           w.second;
}

// RFC 3339: date, 'T' (or 't' or a blank), time, optional fraction, then 'Z' or +HH:MM / -HH:MM.
std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
    const auto w = parse_wall(s, "Tt ");
    if (!w) return std::nullopt;
    std::size_t pos = 19;
    // A fraction needs at least one digit and is then dropped, so the result is whole seconds.
    if (pos < s.size() && s[pos] == '.') {
        const std::size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
    }
    std::int64_t offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        unsigned oh = 0, om = 0;
        // The first digits call guarantees pos + 3 <= size. The pos + 3 >= size test then guards
        // s[pos + 3] before it is read.
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        // For "2026-03-29T15:30:00+02:00", the offset is 7200 and the result is 13:30 UTC.
        offset = (s[pos] == '-' ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
        // This skips the sign, HH, ':' and MM.
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Any text after the zone is refused.
    if (pos != s.size()) return std::nullopt;
    return naive_epoch(*w) - offset;
}

Result<std::int64_t> in_range(std::int64_t t, const std::string& spec) {
    // This refuses instants before 1970 and instants past MAX_EPOCH.
    if (t < 0 || t > MAX_EPOCH)
        return time_spec_invalid("time spec '" + spec + "' is out of range");
    return t;
}

Result<std::int64_t> parse_absolute(const std::string& spec) {
    // RFC 3339 is tried first. Only an offset-free string of exactly 19 characters with an
    // upper-case 'T' is then read as local time.
    if (auto t = parse_rfc3339(spec)) return in_range(*t, spec);
    if (spec.size() == 19) {
        if (auto w = parse_wall(spec, "T")) {
            const auto r = resolve_local(w->year, w->month, w->day, w->hour, w->minute, w->second);
            // Only a local time that resolve_local maps to exactly one instant is accepted. Any
            // other count is refused.
            if (r.count != 1) return time_spec_invalid("ambiguous local datetime '" + spec + "'");
            return in_range(r.first, spec);
        }
    }
    return time_spec_invalid(
        "unrecognized time spec '" + spec +
        "': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)");
}

}  // namespace

Result<std::int64_t> parse_time_spec_at(const std::string& spec, std::int64_t now) {
    // A leading '+' selects the relative grammar. Everything else, a leading '-' included, goes to
    // the absolute grammar.
    if (!spec.empty() && spec[0] == '+') return parse_relative(spec, now);
    return parse_absolute(spec);
}

Result<std::int64_t> parse_time_spec(const std::string& spec) {
    // parse_time_spec_at takes now as a parameter, so a caller can fix it; this wrapper reads the
    // current wall clock.
    return parse_time_spec_at(spec, now_unix());
}

}  // namespace zarn
