/*
 * Tests the new-alarm command from its parts up. parse_time_spec_at turns relative +Nh/+Nm specs,
 * offset datetimes and local datetimes into Unix seconds against a given now. resolve_body picks
 * the message from arguments, a file or stdin, and is_msys_mangled flags text that looks like a
 * path rewritten by the shell. new_alarm_main joins them, and its tests check that it appends to
 * the agent's pulse file only on success and otherwise writes a NEW-ALARM-INVALID line to stderr.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "common/messaging/pulses.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "support/test_env.h"
#include "zarn/new_alarm.h"

namespace zarn {
namespace new_alarm_test {

using testing::HomeTest;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// These are the tails of the relative and absolute refusal messages. Each begins with the closing
// quote, so an expected message is prefix + spec + tail.
const std::string REL = "': expected +Nm, +Nh, or +NhMm";
const std::string ABS =
    "': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)";

struct SpecCase {
    std::string spec;
    std::int64_t want;  // meaningful when err is empty
    std::string err;
};

// Runs each case against a fixed now. The text streamed after an assertion is built only when that
// assertion fails, so r.error() is read only when r failed and *r only when it held a value.
void check(const std::vector<SpecCase>& cases, std::int64_t now) {
    for (const auto& c : cases) {
        const auto r = parse_time_spec_at(c.spec, now);
        if (c.err.empty()) {
            ASSERT_TRUE(r.ok()) << c.spec << ": " << r.error().message;
            EXPECT_EQ(*r, c.want) << c.spec;
        } else {
            ASSERT_FALSE(r.ok()) << c.spec << " gave " << *r;
            EXPECT_EQ(r.error().message, c.err) << c.spec;
        }
    }
}

// +1h30m is 3600 + 1800 = 5400 seconds. A sign inside a field counts as part of its number, so
// +1h-30m is 3600 - 1800 = 1800 and ++5m is 300. A number too long to parse is an invalid field,
// while one that parses but lands outside the range is reported as out of range.
TEST(TimeSpec, RelativeForms) {
    const std::int64_t now = 1700000000;
    check(
        {
            {"+30m", now + 1800, ""},
            {"+1h30m", now + 5400, ""},
            {"+2h", now + 7200, ""},
            {"+-5m", now - 300, ""},
            {"+0m", now, ""},
            {"+1h-30m", now + 1800, ""},
            {"++5m", now + 300, ""},
            {"+h", 0, "invalid hours in '+h'"},
            {"+1.5h", 0, "invalid hours in '+1.5h'"},
            {"+1h30", 0, "unrecognized time spec '+1h30" + REL},
            {"+5x", 0, "unrecognized time spec '+5x" + REL},
            {"+xyz", 0, "unrecognized time spec '+xyz" + REL},
            {"+", 0, "unrecognized time spec '+" + REL},
            {"+m", 0, "invalid minutes in '+m'"},
            {"+xm", 0, "invalid minutes in '+xm'"},
            {"+ 5m", 0, "invalid minutes in '+ 5m'"},
            {"+1hxm", 0, "invalid minutes in '+1hxm'"},
            {"+99999999999999999999m", 0, "invalid minutes in '+99999999999999999999m'"},
            // Checked arithmetic: far futures and overflow are refused, never wrapped.
            {"+99999999999h", 0, "time spec '+99999999999h' is out of range"},
            {"+9223372036854775807h", 0, "time spec '+9223372036854775807h' is out of range"},
            {"+-9223372036854775808m", 0, "time spec '+-9223372036854775808m' is out of range"},
            {"+1h9223372036854775807m", 0, "time spec '+1h9223372036854775807m' is out of range"},
        },
        now);
}

// Whatever the refusal, it quotes the time as the user typed it, so they can find it on their
// command line: a '+' or a blank dropped from the quote sends them looking for another text.
TEST(TimeSpec, EveryRefusalQuotesTheSpecAsTyped) {
    // The list holds refusals from the relative and absolute forms, plus the empty spec and one
    // with a leading blank. The loop checks only that the spec appears between quotes, not the
    // rest of the message.
    const char* const refused[] = {
        "+h",
        "+1.5h",
        "+1h30",
        "+1h30s",
        "+5x",
        "+",
        "+m",
        "+xm",
        "+ 5m",
        "+1hxm",
        "+hm",
        "+-h",
        "++",
        "+99999999999h",
        "+1h99999999999999999999m",
        "soon",
        "",
        " +5m",
        "2026-03-29T15:30",
        "2026-03-29T15:30:00Zjunk",
        "9999-12-31T23:59:59-01:00",
    };
    for (const char* spec : refused) {
        const auto r = parse_time_spec_at(spec, 1700000000);
        ASSERT_FALSE(r.ok()) << spec;
        EXPECT_NE(r.error().message.find("'" + std::string(spec) + "'"), std::string::npos)
            << spec << ": " << r.error().message;
    }
}

// The result is bounded by the clock read on either side of the call, so the check holds on a slow
// machine.
TEST(TimeSpec, RelativeUsesTheClock) {
    const std::int64_t before = now_unix();
    const auto r = parse_time_spec("+30m");
    const std::int64_t after = now_unix();
    ASSERT_TRUE(r.ok());
    EXPECT_GE(*r, before + 1800);
    EXPECT_LE(*r, after + 1800);
}

// Now is 0 because absolute specs ignore it. Z gives 1774798200; +02:00 gives 7200 less and -07:30
// gives 27000 more. Lowercase t and z are accepted, and so is a space separator, but only with an
// offset. Fractional seconds are dropped. Applying -01:00 to the last second of 9999 pushes it
// past that year in UTC, so it is out of range.
TEST(TimeSpec, Rfc3339AndGarbage) {
    check(
        {
            {"2026-03-29T15:30:00+02:00", 1774791000, ""},
            {"2026-03-29T15:30:00Z", 1774798200, ""},
            {"2026-03-29t15:30:00z", 1774798200, ""},
            {"2026-03-29 15:30:00Z", 1774798200, ""},
            {"2026-03-29T15:30:00.999Z", 1774798200, ""},
            {"2026-03-29T15:30:00-07:30", 1774825200, ""},
            {"2024-02-29T00:00:00Z", 1709164800, ""},
            {"9999-12-31T23:59:59Z", 253402300799, ""},
            {"9999-12-31T23:59:59-01:00", 0,
             "time spec '9999-12-31T23:59:59-01:00' is out of range"},
            {"bad", 0, "unrecognized time spec 'bad" + ABS},
            {"", 0, "unrecognized time spec '" + ABS},
            {"2026-02-29T00:00:00Z", 0, "unrecognized time spec '2026-02-29T00:00:00Z" + ABS},
            {"2026-03-29T24:00:00Z", 0, "unrecognized time spec '2026-03-29T24:00:00Z" + ABS},
            {"2026-03-29T15:30:00+0200", 0,
             "unrecognized time spec '2026-03-29T15:30:00+0200" + ABS},
            {"2026-03-29T15:30:00.Z", 0, "unrecognized time spec '2026-03-29T15:30:00.Z" + ABS},
            {"2026-3-29T15:30:00Z", 0, "unrecognized time spec '2026-3-29T15:30:00Z" + ABS},
            {"2026-03-29T15:30:00Zjunk", 0,
             "unrecognized time spec '2026-03-29T15:30:00Zjunk" + ABS},
            {"2026-03-29 15:30:00", 0, "unrecognized time spec '2026-03-29 15:30:00" + ABS},
            {"2026-03-29T15:30", 0, "unrecognized time spec '2026-03-29T15:30" + ABS},
        },
        0);
}

// Local times need a fixed zone; under wine the process ignores TZ, so these stay on POSIX.
class LocalTimeSpec : public ::testing::Test {
  protected:
    // Skipping in SetUp keeps every test of this fixture off Windows before any zone is set.
    void SetUp() override {
        if (platform::is_windows()) GTEST_SKIP() << "TZ is ignored under Windows";
    }
    // tzset makes the C library take up the new TZ value before the next local-time conversion.
    void use_zone(const char* tz) {
        platform::env_set("TZ", tz);
        tzset();
    }
};

// Datetimes without an offset are read in the set zone. The skipped March hour and the repeated
// November hour are both refused with the same ambiguous message.
TEST_F(LocalTimeSpec, PacificWithBothTransitions) {
    use_zone("PST8PDT,M3.2.0,M11.1.0");
    const std::string amb = "ambiguous local datetime '";
    check(
        {
            {"2026-01-15T12:00:00", 1768507200, ""},                   // PST
            {"2026-07-01T12:00:00", 1782932400, ""},                   // PDT
            {"2026-03-08T02:30:00", 0, amb + "2026-03-08T02:30:00'"},  // clocks skip 02:00-03:00
            {"2026-03-08T03:30:00", 1772965800, ""},
            {"2026-11-01T01:30:00", 0, amb + "2026-11-01T01:30:00'"},  // 01:00-02:00 twice
            {"2026-11-01T02:30:00", 1793529000, ""},
            {"2026-03-29T15:30:00Z", 1774798200, ""},  // an explicit offset ignores the zone
        },
        0);
}

// The /3 in the zone rule puts the autumn switch at 03:00, so 02:30 on 2026-10-25 happens twice.
// On the spring switch day, 15:30 is already CEST and gives 1774791000, the same as the +02:00
// case.
TEST_F(LocalTimeSpec, CentralEuropean) {
    use_zone("CET-1CEST,M3.5.0,M10.5.0/3");
    check(
        {
            {"2026-03-29T15:30:00", 1774791000, ""},
            {"2026-03-29T02:30:00", 0, "ambiguous local datetime '2026-03-29T02:30:00'"},
            {"2026-10-25T02:30:00", 0, "ambiguous local datetime '2026-10-25T02:30:00'"},
        },
        0);
}

// Arguments win over a file, and a file wins over stdin. Arguments are joined with one space and
// not trimmed, so ' keep ' and '  spaces\n' give ' keep    spaces\n'. All-blank arguments, the
// multibyte one included, fall through to the file. Only trailing line ends are cut: a file of
// three spaces and a newline gives three spaces, while a file holding only CRLF is empty.
TEST(ResolveBody, SourcesInOrder) {
    TempDir dir;
    const auto file = dir.path() / "msg.txt";
    write_file(file, "from file\r\n\n");
    const auto blanks = dir.path() / "blanks.txt";
    write_file(blanks, "   \n");
    const auto empty = dir.path() / "empty.txt";
    write_file(empty, "\r\n");
    const auto badutf = dir.path() / "bad.txt";
    write_file(badutf, "caf\xE9");
    const auto missing = dir.path() / "missing.txt";

    int stdin_reads = 0;
    // Builds a stdin reader that returns a fixed result and counts its calls, so the test can show
    // stdin is read only when neither arguments nor a file supply the body.
    auto stdin_gives = [&](Result<std::string> r) {
        return [&stdin_reads, r]() {
            ++stdin_reads;
            return r;
        };
    };
    using O = std::optional<std::filesystem::path>;
    EXPECT_EQ(*resolve_body({"hello", "world"}, file, stdin_gives(std::string("x"))),
              "hello world");
    EXPECT_EQ(*resolve_body({" keep ", "  spaces\n"}, O{}, stdin_gives(std::string("x"))),
              " keep    spaces\n");
    EXPECT_EQ(*resolve_body({}, file, stdin_gives(std::string("x"))), "from file");
    EXPECT_EQ(*resolve_body({" ", "\t"}, file, stdin_gives(std::string("x"))), "from file");
    EXPECT_EQ(*resolve_body({"\xE3\x80\x80"}, file, stdin_gives(std::string("x"))), "from file");
    EXPECT_EQ(*resolve_body({}, blanks, stdin_gives(std::string("x"))), "   ");
    EXPECT_EQ(stdin_reads, 0);
    EXPECT_EQ(*resolve_body({}, O{}, stdin_gives(std::string("piped\nbody\r\n"))), "piped\nbody");
    EXPECT_EQ(stdin_reads, 1);

    const std::string shown_empty = platform::path_to_utf8(empty);
    EXPECT_EQ(resolve_body({}, empty, stdin_gives(std::string("x"))).error().message,
              "NEW-ALARM-INVALID: message file " + shown_empty + " is empty");
    // rfind from 0 is a starts-with check; the text after the prefix comes from the failed read
    // and is not compared.
    const auto miss = resolve_body({}, missing, stdin_gives(std::string("x")));
    ASSERT_FALSE(miss.ok());
    EXPECT_EQ(miss.error().message.rfind("NEW-ALARM-INVALID: cannot read message file " +
                                             platform::path_to_utf8(missing) + ": ",
                                         0),
              0u);
    EXPECT_FALSE(resolve_body({}, badutf, stdin_gives(std::string("x"))).ok());
    EXPECT_EQ(resolve_body({}, O{}, stdin_gives(std::string("\n\r\n"))).error().message,
              "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, "
              "or pipe on stdin.");
    EXPECT_EQ(resolve_body({}, O{}, stdin_gives(make_error(ErrorKind::Io, "broken pipe")))
                  .error()
                  .message,
              "NEW-ALARM-INVALID: stdin read failed: broken pipe");
}

// Flagged: Program Files/Git paths with this capitalisation, some user paths, and MSYS roots such
// as /mingw64 or /c/, even after leading blanks. Not flagged: prose, a slash before a word,
// lowercase program files, backslash paths, a bare /c and the empty string.
TEST(MsysMangling, Table) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"C:/Program Files/Git/plov-plan-phase 19", true},
        {"D:/Program Files/Git/foo", true},
        {"C:/Users/me/plov-audit-uat", true},
        {"C:/tmp/mivo:live-foo", true},
        {"c:/Users/x/CLAUDE/thing", true},
        {"c:/Users/x/.claude/thing", false},
        {"  /usr/local/bin/foo", true},
        {"/mingw64/bin/bar", true},
        {"/mingw32/x", true},
        {"/c/Users/x", true},
        {"/d/x", true},
        {"Check if CI pipeline finished", false},
        {"Review PR #42 before EOD", false},
        {"/plov-plan-phase 19 --research", false},
        {"//plov-plan-phase 19", false},
        {"C:/Users/me/notes", false},
        {"C:/program files/git/x", false},
        {"C:\\Program Files\\Git\\x", false},
        {"/c", false},
        {"", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(is_msys_mangled(text), want) << text;
}

class NewAlarm : public HomeTest {
  protected:
    // Runs the command with stdout and stderr captured and stdin replaced by a reader that returns
    // stdin_text.
    int run(NewAlarmRequest req, std::string stdin_text, std::string& out, std::string& err) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int rc = new_alarm_main(req, [&]() -> Result<std::string> { return stdin_text; });
        out = ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
        return rc;
    }
};

// Two valid requests append two entries in order. Each bad request must then exit 1, print nothing
// to stdout, start stderr with NEW-ALARM-INVALID and leave the pulse file at two entries.
TEST_F(NewAlarm, AddsEntriesAndRefusesBadInput) {
    std::string out, err;
    const std::int64_t before = now_unix();
    ASSERT_EQ(run({"alpha", "+10m", std::nullopt, {"check", "the", "build"}}, "", out, err), 0)
        << err;
    EXPECT_EQ(out.rfind("ALARM_SET: alpha at ", 0), 0u);
    ASSERT_EQ(run({"alpha", "2026-03-29T15:30:00Z", std::nullopt, {}}, "from stdin\n", out, err),
              0);

    const auto entries = parse_pulse_entries(read_file(pulse_file("alpha")));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_GE(entries[0].epoch, before + 600);
    EXPECT_EQ(entries[0].message, "check the build");
    // The absolute spec gives exactly 1774798200, and the stdin body loses its trailing newline.
    EXPECT_EQ(entries[1], (AlarmEntry{1774798200, "from stdin"}));

    struct Bad {
        NewAlarmRequest req;
        std::string err;
    };
    // An empty err checks only the prefix. Two arguments that join into C:/Program
    // Files/Git/plov-plan are refused as mangled, and no arguments with empty stdin leave no body.
    const std::vector<Bad> bad = {
        {{"../x", "+1m", std::nullopt, {"m"}},
         "NEW-ALARM-INVALID: invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64}\n"},
        {{"alpha", "soon", std::nullopt, {"m"}},
         "NEW-ALARM-INVALID: unrecognized time spec 'soon" + ABS + "\n"},
        {{"alpha", "+1h30", std::nullopt, {"m"}},
         "NEW-ALARM-INVALID: unrecognized time spec '+1h30" + REL + "\n"},
        {{"alpha", "+1.5h", std::nullopt, {"m"}}, "NEW-ALARM-INVALID: invalid hours in '+1.5h'\n"},
        {{"alpha", "+1m", std::nullopt, {"C:/Program", "Files/Git/plov-plan"}}, ""},
        {{"alpha", "+1m", std::nullopt, {}}, ""},
    };
    for (const auto& b : bad) {
        out.clear();
        EXPECT_EQ(run(b.req, "", out, err), 1);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err.rfind("NEW-ALARM-INVALID: ", 0), 0u) << err;
        if (!b.err.empty()) {
            EXPECT_EQ(err, b.err);
        }
    }
    EXPECT_EQ(parse_pulse_entries(read_file(pulse_file("alpha"))).size(), 2u);

    // The same text through a file is not a shell's doing and is accepted.
    const auto file = tmp() / "m.txt";
    // The same text from a message file passes, so the mangling check is applied to positional
    // arguments.
    write_file(file, "C:/Program Files/Git/plov-plan\n");
    ASSERT_EQ(run({"alpha", "+1m", file, {}}, "", out, err), 0) << err;
    EXPECT_EQ(parse_pulse_entries(read_file(pulse_file("alpha"))).back().message,
              "C:/Program Files/Git/plov-plan");
}

}  // namespace new_alarm_test
}  // namespace zarn
