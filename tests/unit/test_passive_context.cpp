#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/messaging/pulses.h"
#include "live/wrapper/passive_context.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "support/test_env.h"

namespace zarn {
namespace passive_context_test {

using testing::HomeTest;

const std::int64_t NOW = 1'700'000'000;

std::string entry(std::int64_t epoch, const std::string& message_json) {
    std::string out = "{\"epoch\": ";
    out += std::to_string(epoch);
    out += ", \"message\": ";
    out += message_json;
    out += "}";
    return out;
}

// The pulse file's text: an array of the given elements.
std::string array_of(const std::vector<std::string>& elements) {
    std::string out = "[";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i) out += ",";
        out += elements[i];
    }
    out += "]";
    return out;
}

TEST(PassiveContext, ExactBlockForFuturePulsesInFileOrder) {
    const std::string text = array_of({entry(NOW + 200, "\"b\""), entry(NOW - 100, "\"expired\""),
                                       entry(NOW, "\"due now\""), entry(NOW + 100, "\"a\"")});
    EXPECT_EQ(render_passive_context(text, "/h/pulses/t.json", NOW),
              "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n"
              "  epoch 1700000200: \"b\"\n"
              "  epoch 1700000100: \"a\"\n"
              "File path: /h/pulses/t.json\n"
              "[/PASSIVE_CONTEXT]\n");
}

TEST(PassiveContext, NothingToShowGivesNoBlock) {
    const std::vector<std::string> texts = {
        "",
        "not json",
        "{}",
        "[]",
        array_of({entry(NOW - 10, "\"x\""), entry(NOW - 3600, "\"y\"")}),
        // Elements that do not count: a fraction, a number past 64 bits, a text epoch, a
        // message that is not a string, and things that are not objects.
        "[{\"epoch\": 1800000000.5, \"message\": \"f\"}, "
        "{\"epoch\": 99999999999999999999, \"message\": \"big\"}, "
        "{\"epoch\": \"1800000000\", \"message\": \"s\"}, {\"epoch\": 1800000000, \"message\": 5}, "
        "{\"message\": \"no epoch\"}, 1, \"x\", null]",
    };
    for (const auto& t : texts) EXPECT_EQ(render_passive_context(t, "p", NOW), "") << t;
}

TEST(PassiveContext, SkipsBadElementsButKeepsGoodOnes) {
    const std::string text =
        array_of({"{\"epoch\": 1.5e9, \"message\": \"f\"}", "7", entry(NOW + 5, "\"kept\"")});
    const std::string block = render_passive_context(text, "p", NOW);
    EXPECT_NE(block.find("  epoch 1700000005: \"kept\"\n"), std::string::npos);
    EXPECT_EQ(block.find("\"f\""), std::string::npos);
}

TEST(QuoteLiteral, EachPulseStaysOnOneLine) {
    struct Case {
        std::string text;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"plain 'single' text", "\"plain 'single' text\""},
        {"say \"hi\"\\now", "\"say \\\"hi\\\"\\\\now\""},
        {"a\tb\rc\nd", "\"a\\tb\\rc\\nd\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"\x01\x1b\x7f", "\"\\u{1}\\u{1b}\\u{7f}\""},
        // C1 control, line separator and a direction override: invisible, so shown by number.
        {"\xC2\x85|\xE2\x80\xA8|\xE2\x80\xAE", "\"\\u{85}|\\u{2028}|\\u{202e}\""},
        {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80",
         "\"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80\""},
        // A message cannot pass for the block's closing line.
        {"x\n[/PASSIVE_CONTEXT]", "\"x\\n[/PASSIVE_CONTEXT]\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_literal(c.text), c.want);
}

TEST(QuoteLiteral, EscapesDecodedJsonFromThePulseFile) {
    const std::string text = array_of({entry(NOW + 1, "\"line1\\nline2 \\\"q\\\" \\u0000\"")});
    EXPECT_NE(render_passive_context(text, "p", NOW)
                  .find("  epoch 1700000001: \"line1\\nline2 \\\"q\\\" \\0\"\n"),
              std::string::npos);
}

class PassiveContextFile : public HomeTest {};

TEST_F(PassiveContextFile, ReadsSelfsPulseFileAndShowsItsPath) {
    EXPECT_EQ(compose_passive_context("t"), "");  // no pulse file yet

    const auto now = platform::now_unix();
    const auto path = pulse_file("t");
    ASSERT_TRUE(write_back(path, {{now - 100, "expired"}, {now + 3600, "future"}}));
    const std::string block = compose_passive_context("t");
    EXPECT_NE(block.find("OUTSTANDING_PULSES"), std::string::npos);
    EXPECT_NE(block.find("\"future\""), std::string::npos);
    EXPECT_EQ(block.find("expired"), std::string::npos);
    auto shown = path;
    shown.make_preferred();
    EXPECT_NE(block.find("File path: " + platform::path_to_utf8(shown) + "\n"), std::string::npos);

    // Another agent's pulses are never shown, and an id that is no id reads nothing.
    EXPECT_EQ(compose_passive_context("u"), "");
    EXPECT_EQ(compose_passive_context("../pulses/t"), "");
}

TEST_F(PassiveContextFile, UnreadablePulseFileGivesNoBlock) {
    // A folder where the file should be cannot be read as a file.
    std::filesystem::create_directories(pulse_file("t"));
    EXPECT_EQ(compose_passive_context("t"), "");
}

TEST(PulsePeriod, OverrideIsOneShotAndNeverLongerThanThePeriod) {
    struct Case {
        std::optional<std::uint64_t> override_value;
        std::uint64_t period;
        std::uint64_t want;
    };
    const std::vector<Case> cases = {
        {120, 1200, 120},
        {std::nullopt, 1200, 1200},
        // The echo cadence can ask for up to its whole window; under a shorter period that
        // would stall Psyche's pulses, so the period wins.
        {900, 5, 5},
        {5, 5, 5},
        // A zero would fire a pulse at once: it is no override.
        {0, 60, 60},
    };
    for (const auto& c : cases) {
        std::optional<std::uint64_t> pending = c.override_value;
        EXPECT_EQ(select_pulse_period(pending, c.period), c.want);
        EXPECT_FALSE(pending.has_value());
        // Without a new override the period comes back, again and again.
        EXPECT_EQ(select_pulse_period(pending, c.period), c.period);
        EXPECT_EQ(select_pulse_period(pending, c.period), c.period);
    }
}

}  // namespace passive_context_test
}  // namespace zarn
