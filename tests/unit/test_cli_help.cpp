/*
 * Checks the help texts that `parse_cli` returns for help requests. It covers the order of the
 * command lists at the root and under `live`, that hidden commands stay out of the root list,
 * usage lines with value names and defaults, and exact description texts. `help_text` prepends the
 * program name and takes the text from a HelpRequest, failing the test when the outcome is
 * anything else. `section_names` pulls the first word of each line under one heading.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/parser.h"

namespace zarn::cli {
namespace cli_help_test {

// Returns an empty string when the outcome is not help, so the caller's checks fail instead of
// reading an alternative that is not held.
std::string help_text(std::vector<std::string> words) {
    words.insert(words.begin(), "zarn");
    ParseOutcome got = parse_cli(words);
    const auto* h = std::get_if<HelpRequest>(&got);
    EXPECT_NE(h, nullptr);
    return h != nullptr ? h->text : std::string();
}

// The first word of each line of one section ("Commands:"), up to the blank line ending it.
std::vector<std::string> section_names(const std::string& text, const std::string& heading) {
    std::istringstream in(text);
    std::string line;
    // Skips lines up to and including the heading itself; if the heading never appears, the stream
    // runs out and the result is empty.
    while (std::getline(in, line) && line != heading) {
    }
    std::vector<std::string> names;
    while (std::getline(in, line) && !line.empty()) {
        std::istringstream words(line);
        std::string first;
        // Extraction skips the indentation, so `first` is the command name: for "  setup  Register
        // ..." it is "setup".
        words >> first;
        names.push_back(first);
    }
    return names;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(CliHelp, RootListsTheVisibleCommandsInOrderThenHelp) {
    const std::vector<std::string> expected = {
        "setup",      "poll",      "send",           "ring",
        "list",       "whoami",    "stop",           "cleanup-session",
        "plov-setup", "reboot",    "session-resume", "plugin-session-start",
        "live",       "new-alarm", "list-working",   "doctor",
        "help"};
    // No words at all is a root help request, so this is the root text.
    const std::string bare = help_text({});
    EXPECT_EQ(section_names(bare, "Commands:"), expected);
    // `help` and `--help` at the root give the same text as no words at all.
    EXPECT_EQ(help_text({"help"}), bare);
    EXPECT_EQ(help_text({"--help"}), bare);
    EXPECT_TRUE(bare.starts_with("Carrier zarn messaging for Claude Code\n"));
    for (const char* hidden :
         {"deliver", "ask", "signoff", "stash", "reply", "hook-subagent-start",
          "hook-subagent-stop", "_psyche-wrapper", "_spine-wrapper", "_touch-wrapper", "hook-check",
          "hook-idle", "hook-prompt", "_echo-commune"}) {
        // A hidden name could appear inside another command's description, so each is looked for
        // only where a list entry would put it: at the start of an indented line, or followed by
        // the two spaces that separate a name from its description.
        EXPECT_FALSE(contains(bare, std::string("\n  ") + hidden + " ")) << hidden;
        EXPECT_FALSE(contains(bare, std::string(hidden) + "  ")) << hidden;
    }
    // The root's options list the version flag in both its short and long forms.
    EXPECT_TRUE(contains(bare, "-V, --version"));
}

TEST(CliHelp, LiveListsItsFifteenThenHelp) {
    const std::vector<std::string> expected = {
        "start",         "stop",         "list",         "commune",
        "pulse-wait",    "list-psyches", "context-save", "psyche-download",
        "clear-psyche",  "revive",       "boot-spine",   "signoff",
        "amend-signoff", "fork",         "pick-spec",    "help"};
    const std::string live = help_text({"live"});
    // As at the root, "help" closes the list after every declared command.
    EXPECT_EQ(section_names(live, "Commands:"), expected);
    // `help live` and `live` alone give the same text.
    EXPECT_EQ(help_text({"help", "live"}), live);
    EXPECT_TRUE(contains(live, "Usage: zarn live <COMMAND>\n"));
    EXPECT_FALSE(contains(live, "--version")) << "only the root has a version";
}

TEST(CliHelp, CommandHelpShowsUsageValueNamesAndDefaults) {
    const std::string setup = help_text({"setup", "--help"});
    // A command's help opens with its description line.
    EXPECT_TRUE(setup.starts_with("Register a perch (listener inbox)\n"));
    EXPECT_TRUE(contains(setup, "Usage: zarn setup <ID> [MODE]\n"));
    // An optional positional's default is shown in brackets after its description.
    EXPECT_TRUE(contains(setup, "[default: listen]"));

    const std::string poll = help_text({"help", "poll"});
    EXPECT_TRUE(contains(poll, "Usage: zarn poll [OPTIONS] <ID> [MODE]\n"));
    EXPECT_TRUE(contains(poll, "--timeout <TIMEOUT>"));
    // The description's own "(default: 500)" is kept, and the declared default is still appended
    // after it.
    EXPECT_TRUE(contains(poll, "TCP accept timeout in milliseconds (default: 500) [default: 500]"));
    EXPECT_TRUE(contains(poll, "--pulse-interval <PULSE_INTERVAL>"));

    // The trailing "..." marks a positional that takes every remaining word.
    EXPECT_TRUE(contains(help_text({"new-alarm", "-h"}),
                         "Usage: zarn new-alarm [OPTIONS] <SELF_ID> <TIME_SPEC> [MESSAGE]...\n"));
    EXPECT_TRUE(contains(help_text({"live", "help", "context-save"}),
                         "Usage: zarn live context-save <SELF_ID> [SUMMARY]...\n"));
    // A short and a long name of one option appear together on one line, followed by the value
    // name.
    EXPECT_TRUE(contains(help_text({"live", "signoff", "-h"}), "-m, --message <MESSAGE>"));
    EXPECT_TRUE(
        contains(help_text({"_echo-commune", "-h"}),
                 "Usage: zarn _echo-commune [OPTIONS] <SESSION_UUID> <SELF_ID> <PSYCHE_ID>\n"));
}

TEST(CliHelp, TextsAppearByteForByte) {
    struct Sample {
        std::vector<std::string> words;
        std::string text;
    };
    // An empty word list means root help, where each command's one-line description appears;
    // adjacent string literals join into one sample.
    const std::vector<Sample> samples = {
        {{"live", "fork", "-h"},
         "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
         "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are "
         "validated "
         "against id_validate regex\n"},
        {{"live", "fork", "-h"},
         "Source agent ID \xE2\x80\x94 must have an existing context file in psyches/tracked/\n"},
        {{"live", "fork", "-h"},
         "New agent ID \xE2\x80\x94 must not already have an zarnery perch\n"},
        {{"live", "pick-spec", "-h"},
         "Resolve a user-typed agent name against project + zarnery state. When set, output kind "
         "is "
         "\"resolve\" instead of auto/pick/prompt-new\n"},
        {{"live", "pick-spec", "-h"},
         "emits an `auto`/`pick`/`prompt-new` spec based on project-local repo history."},
        {{"_echo-commune", "-h"},
         "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT type=\"echo_commune\" "
         "...>` "
         "envelope to Self's inbox in addition to the existing Psyche-bundle delivery. Defaults to "
         "false so "
         "cadence + Stop-hook fires stay Psyche-only\n"},
        {{"hook-idle", "-h"}, "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)\n"},
        {{},
         "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; "
         "relocated "
         "under $ZARN because the Self listener owns firing. See Phase 18.7)\n"},
        {{}, "Send a message and wait for reply (alias: ask)\n"},
        {{"new-alarm", "-h"},
         "Optional path to a file whose contents are used as the alarm body. Takes precedence over "
         "stdin "
         "when set. Positional message args still win over both (MSYS-safe transports, D-14)\n"},
    };
    for (const Sample& s : samples) {
        // Containment rather than equality lets one help page supply several samples, and lets a
        // sample be a fragment of a longer line.
        EXPECT_TRUE(contains(help_text(s.words), s.text)) << s.text;
    }
}

}  // namespace cli_help_test
}  // namespace zarn::cli
