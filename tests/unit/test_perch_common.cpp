/*
 * Table tests for the shared session helpers: which strings pass as a session id, both directly
 * and when read from ZARN_SESSION_ID, how control bytes are masked for printing, which perch
 * states count as service perches, and how a record's started text parses back to an instant. Each
 * test runs a list of cases through one function and tags any failure with its input, so a failing
 * case names itself. The started-text tests use the platform clock and the same formatter that
 * writes records, so they check a round trip rather than a fixed string.
 */
#include <gtest/gtest.h>

#include "common/session/perch_common.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "support/test_env.h"
#include "util/time.h"

namespace zarn {
namespace perch_common_test {

TEST(SessionIdShape, UuidsAndOurSyntheticFormOnly) {
    // Twenty-four ones, a dash and twenty-three twos make 48 digits, the longest synthetic form
    // accepted; the case after it adds a 49th digit.
    const std::string digits48 = std::string(24, '1') + "-" + std::string(23, '2');
    // Only two shapes are accepted: a 36-character UUID in either letter case, or digits, one
    // dash, digits with both sides non-empty. Path-like, multi-dash, newline-ended and
    // shell-looking text must all be refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
        {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", true},
        {"1797243225145982114-32615", true},
        {"1-2", true},
        {digits48, true},                                            // the longest synthetic id
        {digits48 + "3", false},                                     // one past it
        {std::string(30, '1') + "-" + std::string(33, '2'), false},  // 64: once let through
        {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", false},              // one digit short
        {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg", false},             // not hexadecimal
        {"0f1e2d3c4b5a-6978-8796-a5b4c3d2e1f0-", false},             // dashes misplaced
        {"0b5f3c2e_8a1d-4f6b-9c0e-123456789abc", false},             // underscore for a dash
        {"123-", false},
        {"-123", false},
        {"-", false},
        {"12-34-56", false},
        {"", false},
        {"../../x", false},
        {"1-2\n", false},
        {"sid-legacy", false},
        {"x; rm -rf /", false},
    };
    for (const auto& [id, want] : cases) EXPECT_EQ(is_session_id_shape(id), want) << id;
}

TEST(SessionIdShape, AnImplausibleEnvironmentValueIsIgnored) {
    // The environment is cleared first so no inherited ZARN_SESSION_ID can change the expectations
    // below.
    testing::clean_environment();
    platform::env_set("ZARN_SESSION_ID", "x; rm -rf /");
    // A value that fails the shape check reads as no session at all, not as the raw text.
    EXPECT_EQ(session_id_from_env(), std::nullopt);
    // Too long for the synthetic form: `setup` must refuse what `poll` refuses.
    platform::env_set("ZARN_SESSION_ID", std::string(30, '1') + "-" + std::string(33, '2'));
    // 63 digits match the digits-dash-digits pattern but exceed the 48-digit limit, so this is
    // refused like the unsafe text above.
    EXPECT_EQ(session_id_from_env(), std::nullopt);
    platform::env_set("ZARN_SESSION_ID", "12-34");
    // A short, well-shaped value passes through unchanged.
    EXPECT_EQ(session_id_from_env(), "12-34");
}

// Each ASCII control byte, including NUL, ESC and DEL, becomes exactly one question mark;
// multibyte UTF-8 and even a lone high byte pass as they are.
TEST(PrintableText, ControlCharactersBecomeQuestionMarksAndTheRestStays) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"alpha-1", "alpha-1"},
        {std::string("a\0b", 3), "a?b"},
        {"line\nbreak\r", "line?break?"},
        {"\x1b[2Jwipe", "?[2Jwipe"},
        {"del\x7f", "del?"},
        {"caf\xC3\xA9 \xff", "caf\xC3\xA9 \xff"},  // bytes above ASCII are left alone
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(printable(in), want) << in;
}

TEST(ServicePerch, PsycheSpineAndTouchOnly) {
    const std::vector<std::pair<PerchState, bool>> cases = {
        {PerchState::Listener, false}, {PerchState::Capsule, false}, {PerchState::Live, false},
        {PerchState::Working, false},  {PerchState::Psyche, true},   {PerchState::Spine, true},
        {PerchState::Touch, true},
    };
    // Of the seven states, exactly Psyche, Spine and Touch are service perches; perch_state_name
    // labels a failing case.
    for (const auto& [state, want] : cases)
        EXPECT_EQ(is_service_perch(state), want) << perch_state_name(state);
}

TEST(StartedText, ReadsBackWhatTheRecordWrites) {
    const std::int64_t now = now_unix();
    // Whole hours apart, so one of them is clear of a daylight-saving overlap.
    const std::int64_t a = now - now % 3600 + 1800;
    // Three hours apart, so one repeated local hour cannot hold both instants, and at least one
    // round trip must be exact.
    const std::int64_t b = a - 3 * 3600;
    // Either instant reading back is enough; requiring both would fail whenever a clock change
    // touches one of them.
    EXPECT_TRUE(parse_started(format_timestamp_at(a)) == a ||
                parse_started(format_timestamp_at(b)) == b);
    // Each bad text breaks one rule: empty, free words, month 13, a day the month lacks, a T
    // separator with no zone, hour 24, or a one-digit month.
    for (const char* bad :
         {"", "yesterday", "2026-13-01 00:00:00 PST", "2026-02-30 10:00:00 PT",
          "2026-01-01T00:00:00", "2026-01-01 24:00:00 PST", "2026-1-01 00:00:00"}) {
        EXPECT_EQ(parse_started(bad), std::nullopt) << bad;
    }
}

// A record's `started` read by its own zone label gives one instant, written in any zone; any
// other label reads as nothing. (RecordedClientTable asks it under several reader zones.)
TEST(StartedText, ItsOwnZoneLabelGivesTheInstant) {
    const std::int64_t at = 1767323045;  // 2026-01-02 03:04:05 UTC
    const char* same_instant[] = {
        "2026-01-02 03:04:05 UTC",       "2026-01-02 12:04:05 UTC+09:00",
        "2026-01-01 19:04:05 PST",       "2026-01-01 20:04:05 PDT",
        "2026-01-02 08:34:05 UTC+05:30", "2026-01-01 23:34:05 UTC-03:30",
        "2026-01-02 17:04:05 UTC+14:00", "2026-01-01 15:04:05 UTC-12:00",
    };
    // Every text names the same instant through its own label, from UTC-12:00 to UTC+14:00 and
    // including half-hour offsets; for example, 12:04:05 at UTC+09:00 minus nine hours gives
    // 03:04:05 UTC.
    for (const char* text : same_instant) EXPECT_EQ(parse_started_in_its_zone(text), at) << text;
    for (const char* bad :
         {"2026-01-02 03:04:05", "2026-01-02 03:04:05 CET", "2026-01-02 03:04:05 UTC+9",
          "2026-01-02 03:04:05 UTC+09:60", "2026-01-02 03:04:05 UTC*09:00",
          "2026-01-02 03:04:05  UTC", "2026-01-02 03:04:05 UTC+09:00x", "2026-01-02T03:04:05Z",
          "2026-02-30 03:04:05 UTC", "2026-01-02 03:04:05 utc", ""}) {
        // Refused here are a missing label, an unknown abbreviation, an offset without two-digit
        // hours and minutes, minute 60, a wrong sign character, a doubled space, trailing text,
        // the ISO form, an impossible date and a lowercase label.
        EXPECT_EQ(parse_started_in_its_zone(bad), std::nullopt) << bad;
    }
}

}  // namespace perch_common_test
}  // namespace zarn
