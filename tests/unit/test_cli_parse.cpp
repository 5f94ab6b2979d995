/*
 * Table-driven tests of `parse_cli`, where each Case holds the words after the program path and an
 * Expect. `check` puts a program path in front, parses, and compares by kind. For a record it
 * compares the whole Cli, and for a hook the event name and a non-null host function. For help it
 * compares the command path, for the version the exact text, and for a usage error a substring of
 * the message. The tests cover root help and version, aliases, positionals and options in any
 * order, strict decimal numbers, trailing word lists, the live commands, command lines built for
 * child processes, and how "--" ends option parsing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/parser.h"
#include "zarn/poll_helpers.h"

namespace zarn::cli {
namespace cli_parse_test {

using Words = std::vector<std::string>;

// What a command line should come to: a record, somebody's help, the version, or a usage error
// whose message holds `detail` (so an error for the wrong reason does not pass).
struct Expect {
    // `detail` means something different per kind: the event name for Hook, the command path for
    // Help, and a required substring of the message for Usage; Record and Version leave it empty.
    enum class Kind { Record, Hook, Help, Version, Usage } kind;
    Cli cli;
    std::string detail;
};

// Wraps a top-level record in a Cli with that command set.
Expect rec(Commands c) {
    return {Expect::Kind::Record, Cli{std::move(c)}, {}};
}
// A live record is wrapped first in Live, then in a Cli, matching how the parser nests it.
Expect rec(LiveCommands c) {
    return rec(Live{std::move(c)});
}
// An argument-less hook: the one Hook record, carrying the row's own name and host logic.
Expect hooked(std::string event) {
    // No record is built for comparison, since the host function is only checked to be non-null.
    return {Expect::Kind::Hook, {}, std::move(event)};
}
Expect help(std::string of) {
    return {Expect::Kind::Help, {}, std::move(of)};
}
Expect version() {
    return {Expect::Kind::Version, {}, {}};
}
Expect usage(std::string detail) {
    return {Expect::Kind::Usage, {}, std::move(detail)};
}

struct Case {
    Words words;  // after the program path
    Expect expect;
};

// Brackets each word so that empty words and inner spaces show in a trace: {"setup", "a b"} prints
// as "zarn [setup] [a b]".
std::string joined(const Words& w) {
    std::string s = "zarn";
    for (const auto& x : w) s += " [" + x + "]";
    return s;
}

void check(const Case& c) {
    SCOPED_TRACE(joined(c.words));
    // Any program path works here; only the words after it are matched.
    Words args{"/opt/bin/zarn"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    ParseOutcome got = parse_cli(args);
    switch (c.expect.kind) {
        case Expect::Kind::Record: {
            const Cli* cli = std::get_if<Cli>(&got);
            // On failure, the message shows the usage error if that is what came back, so the
            // reason is visible.
            ASSERT_NE(cli, nullptr)
                << "no record; usage error: "
                << (std::holds_alternative<UsageError>(got) ? std::get<UsageError>(got).message
                                                            : "");
            EXPECT_TRUE(*cli == c.expect.cli) << "record differs";
            break;
        }
        case Expect::Kind::Hook: {
            const Cli* cli = std::get_if<Cli>(&got);
            ASSERT_NE(cli, nullptr) << "no record";
            // Checked before dereferencing, since a Cli may hold no command.
            ASSERT_TRUE(cli->command.has_value());
            // The command must be the Hook alternative itself, not merely some record.
            const Hook* hook = std::get_if<Hook>(&*cli->command);
            ASSERT_NE(hook, nullptr) << "not a hook record";
            EXPECT_EQ(hook->event.name, c.expect.detail);
            EXPECT_NE(hook->event.serve, nullptr);
            break;
        }
        case Expect::Kind::Help: {
            const auto* h = std::get_if<HelpRequest>(&got);
            ASSERT_NE(h, nullptr) << "no help";
            // `command` is the full path, such as "zarn live fork", so help for a nested command
            // is told apart from its group's.
            EXPECT_EQ(h->command, c.expect.detail);
            break;
        }
        case Expect::Kind::Version: {
            const auto* v = std::get_if<VersionRequest>(&got);
            ASSERT_NE(v, nullptr) << "no version";
            EXPECT_EQ(v->text, "zarn 1.10.10\n");
            break;
        }
        case Expect::Kind::Usage: {
            const auto* e = std::get_if<UsageError>(&got);
            ASSERT_NE(e, nullptr) << "accepted";
            // Only a substring is required, so the cases can name the offending word, such as
            // "'-V'", without pinning the rest of the text.
            EXPECT_NE(e->message.find(c.expect.detail), std::string::npos) << e->message;
            break;
        }
    }
}

// What `poll a1` alone parses to: mode "listen", every flag off, a timeout of 500, and no session
// id or pulse interval. Most Poll expectations below are written as a change to it.
const Poll POLL_A1{"a1", "listen", false, false, false, 500, std::nullopt, std::nullopt, false};

// Accepts a captureless lambda, which converts to this function pointer, and applies it to a copy
// of the base.
Poll poll_with(void (*edit)(Poll&)) {
    Poll p = POLL_A1;
    edit(p);
    return p;
}

TEST(CliParse, RootHelpVersionAndCommandNames) {
    // `help deliver` gives the help of `send`, so an alias names its own command. `help setup a1`
    // is refused because help takes command names only. `live` alone asks for its help, while
    // `live --all` is refused, and `timed-pulse` is not a live command.
    const std::vector<Case> cases = {
        {{}, help("zarn")},
        {{"help"}, help("zarn")},
        {{"-h"}, help("zarn")},
        {{"--help"}, help("zarn")},
        {{"--version"}, version()},
        {{"-V"}, version()},
        // Only the root answers the version request.
        {{"setup", "a1", "-V"}, usage("'-V'")},
        {{"live", "start", "a1", "--version"}, usage("'--version'")},
        {{"live", "-V"}, usage("'-V'")},
        {{"help", "live"}, help("zarn live")},
        {{"live", "--help"}, help("zarn live")},
        {{"live", "help"}, help("zarn live")},
        {{"live", "help", "fork"}, help("zarn live fork")},
        {{"live", "fork", "--help"}, help("zarn live fork")},
        {{"help", "live", "start"}, help("zarn live start")},
        {{"help", "deliver"}, help("zarn send")},
        {{"help", "_psyche-wrapper"}, help("zarn _psyche-wrapper")},
        {{"help", "nosuch"}, usage("'nosuch'")},
        {{"help", "setup", "a1"}, usage("'a1'")},
        {{"live"}, help("zarn live")},
        {{"live", "--all"}, usage("'--all'")},
        {{"live", "timed-pulse", "a1", "+1h", "body"},
         usage("unrecognized subcommand 'timed-pulse'")},
        {{"nosuch"}, usage("unrecognized subcommand 'nosuch'")},
        {{"--bogus"}, usage("'--bogus'")},
        // Exact names only: no case folding, no abbreviations.
        {{"Setup", "a1"}, usage("'Setup'")},
        {{"sen", "b1"}, usage("'sen'")},
        {{"live", "Start", "a1"}, usage("'Start'")},
        {{"live", "sign", "a1"}, usage("'sign'")},
        // The aliases parse into their command's own record.
        {{"deliver", "b1"}, rec(Send{"b1", std::nullopt, std::nullopt, false})},
        {{"ask", "b1"}, rec(Ring{"b1", std::nullopt})},
        {{"ring", "b1", "a1"}, rec(Ring{"b1", "a1"})},
    };
    // Each case runs separately, with its words named in the trace.
    for (const auto& c : cases) check(c);
}

TEST(CliParse, PositionalsOptionsAndFlagsInAnyOrder) {
    // `setup a1 b c` is refused at 'c' since setup takes two positionals. After "--", a word like
    // "-a1" is a positional, and a lone "-" is one even without it. `--session-id=` sets an empty
    // value, while a bare `--session-id` at the end lacks one. Option names must match exactly,
    // with no prefix or case folding, and a flag given twice is refused. For the conflicting
    // `--all` and `--offline`, the message names the later word as conflicting with the earlier.
    const std::vector<Case> cases = {
        {{"setup", "a1"}, rec(cli::Setup{"a1", "listen"})},
        {{"setup", "a1", "listen"}, rec(cli::Setup{"a1", "listen"})},
        {{"setup", "a1", "capsule"}, rec(cli::Setup{"a1", "capsule"})},
        {{"setup"}, usage("<ID>")},
        {{"setup", "a1", "b", "c"}, usage("'c'")},
        {{"setup", "--", "-a1"}, rec(cli::Setup{"-a1", "listen"})},
        {{"setup", "-"}, rec(cli::Setup{"-", "listen"})},
        {{"setup", "a b"}, rec(cli::Setup{"a b", "listen"})},
        {{"poll", "a1"}, rec(POLL_A1)},
        {{"poll", "--psyche", "a1", "--pulse-interval", "300", "listen", "--once"},
         rec(poll_with([](Poll& p) {
             // The chained assignment sets `psyche` and `once` true together.
             p.psyche = p.once = true;
             p.pulse_interval = 300;
         }))},
        {{"poll", "a1", "--session-id=abc", "--setup", "--live"}, rec(poll_with([](Poll& p) {
             // `--session-id=abc` carries its value in the same word.
             p.session_id = "abc";
             p.setup = p.live = true;
         }))},
        // An option's value is the next word as it stands, even with a leading hyphen.
        {{"poll", "a1", "--session-id", "-abc"},
         rec(poll_with([](Poll& p) { p.session_id = "-abc"; }))},
        {{"poll", "a1", "--session-id", "--once"},
         rec(poll_with([](Poll& p) { p.session_id = "--once"; }))},
        {{"poll", "a1", "--session-id="}, rec(poll_with([](Poll& p) { p.session_id = ""; }))},
        {{"poll", "a1", "--session-id"},
         usage("a value is required for '--session-id <SESSION_ID>'")},
        {{"poll", "a1", "--once=yes"}, usage("unexpected value 'yes' for '--once'")},
        {{"poll", "a1", "--bogus"}, usage("'--bogus'")},
        {{"poll", "a1", "--time", "5"}, usage("'--time'")},
        {{"poll", "a1", "--Once"}, usage("'--Once'")},
        {{"poll", "a1", "--once", "--once"}, usage("cannot be used multiple times")},
        {{"poll", "a1", "-o"}, usage("'-o'")},
        {{"send", "b1", "a1", "--reply-to", "c1", "--deferred"}, rec(Send{"b1", "a1", "c1", true})},
        {{"send", "--deferred", "b1"}, rec(Send{"b1", std::nullopt, std::nullopt, true})},
        {{"list"}, rec(List{false, false, false})},
        {{"list", "--offline", "--here"}, rec(List{false, true, true})},
        {{"list", "--all", "--here"}, rec(List{true, false, true})},
        {{"list", "--all", "--offline"}, usage("'--offline' cannot be used with '--all'")},
        {{"list", "--offline", "--all"}, usage("'--all' cannot be used with '--offline'")},
        {{"whoami"}, rec(Whoami{})},
        {{"whoami", "extra"}, usage("'extra'")},
        {{"stop"}, rec(Stop{std::nullopt, false})},
        {{"stop", "a1", "--all"}, rec(Stop{"a1", true})},
        {{"cleanup-session"}, rec(CleanupSession{std::nullopt})},
        {{"cleanup-session", "s-1"}, rec(CleanupSession{"s-1"})},
        {{"plov-setup"}, rec(PlovSetup{})},
        {{"reboot", "a1"}, rec(Reboot{"a1"})},
        // `has_psyche` is a word, not a flag.
        {{"signoff", "a1", "yes"}, rec(Signoff{"a1", "yes"})},
        {{"signoff", "a1", "--has-psyche"}, usage("'--has-psyche'")},
        {{"stash", "a1"}, rec(Stash{"a1", std::nullopt})},
        {{"reply", "s1", "me"}, rec(Reply{"s1", "me"})},
        {{"session-resume"}, hooked("session-resume")},
        {{"plugin-session-start"}, hooked("plugin-session-start")},
        {{"hook-subagent-start"}, hooked("hook-subagent-start")},
        {{"hook-subagent-stop"}, hooked("hook-subagent-stop")},
        {{"hook-check"}, hooked("hook-check")},
        {{"hook-idle"}, hooked("hook-idle")},
        {{"hook-prompt"}, hooked("hook-prompt")},
        {{"hook-check", "extra"}, usage("'extra'")},
        {{"hook-prompt", "--all"}, usage("'--all'")},
        {{"_forget-settings"}, rec(ForgetSettings{})},
        {{"list-working", "a1"}, rec(ListWorking{"a1"})},
        {{"doctor", "--fix"}, rec(Doctor{true})},
        {{"_spine-wrapper", "sp", "to"}, rec(SpineWrapper{"sp", "to"})},
        {{"_touch-wrapper", "sp"}, usage("<TOUCH_ID>")},
    };
    // Each case is checked on its own, so one mismatch does not hide the rest.
    for (const auto& c : cases) check(c);
}

TEST(CliParse, NumbersAreStrictDecimal) {
    // Builds `poll a1 --timeout v` with v given as the word itself, so malformed spellings reach
    // the parser untouched.
    const auto timeout = [](std::string v) {
        return Words{"poll", "a1", "--timeout", std::move(v)};
    };
    // The expected record: POLL_A1 with only the timeout changed.
    const auto poll_timeout = [](std::uint64_t t) {
        Poll p = POLL_A1;
        p.timeout = t;
        return rec(p);
    };
    // `_psyche-wrapper` takes its period and generation as positionals before the psyche id.
    const auto wrapper = [](std::string period, std::string gen) {
        return Words{"_psyche-wrapper", "a1", std::move(period), std::move(gen),
                     "a1-psyche-3-14-30"};
    };
    // The expected PsycheWrapper for the same fixed self and psyche ids.
    const auto wrapped = [](std::uint64_t period, std::uint32_t gen) {
        return rec(PsycheWrapper{"a1", period, gen, "a1-psyche-3-14-30"});
    };
    // An optional plus sign is accepted, leading zeros stay decimal, the 64-bit maximum is
    // accepted and one more is refused. "-0" is refused for the timeout but accepted for the
    // generation, where it gives 0. A generation above 4294967295 is refused, naming <GEN>. A
    // numeric positional takes "-5" or "-1" as its value and then refuses it as a number, while
    // "-1" as the first word of context-save's trailing list is taken as an unknown option.
    const std::vector<Case> cases = {
        {timeout("0"), poll_timeout(0)},
        {timeout("+42"), poll_timeout(42)},
        {timeout("010"), poll_timeout(10)},  // decimal, never octal
        {timeout("18446744073709551615"), poll_timeout(18446744073709551615ull)},
        {{"poll", "a1", "--timeout=7"}, poll_timeout(7)},
        {timeout("18446744073709551616"), usage("invalid value")},
        {timeout("99999999999999999999999"), usage("invalid value")},
        {timeout("-5"), usage("invalid value '-5'")},
        {timeout("-0"), usage("invalid value")},
        {timeout("1e3"), usage("invalid value")},
        {timeout("12.5"), usage("invalid value")},
        {timeout("0x10"), usage("invalid value")},
        {timeout("+"), usage("invalid value")},
        {timeout("++1"), usage("invalid value")},
        {timeout(""), usage("invalid value")},
        {timeout(" 1"), usage("invalid value")},
        {timeout("1 "), usage("invalid value")},
        {timeout("x"), usage("invalid value")},
        {{"poll", "a1", "--timeout="}, usage("invalid value")},
        {wrapper("1200", "3"), wrapped(1200, 3)},
        {wrapper("300", "4294967295"), wrapped(300, 4294967295u)},
        {wrapper("300", "4294967296"), usage("<GEN>")},
        {wrapper("300", "-0"), wrapped(300, 0)},
        {wrapper("300", "+7"), wrapped(300, 7)},
        {wrapper("300", "-1"), usage("invalid value")},
        {wrapper("300", "+-1"), usage("invalid value")},
        {wrapper("300", "99999999999999999999"), usage("invalid value")},
        {wrapper("-5", "3"), usage("invalid value '-5' for '<PERIOD>'")},
        {{"live", "pulse-wait", "-1"}, usage("invalid value '-1'")},
        {{"live", "context-save", "a1", "-1"}, usage("unexpected argument '-1'")},
        {wrapper("1.5", "3"), usage("<PERIOD>")},
        {{"live", "pulse-wait", "0"}, rec(live::PulseWait{0})},
        {{"live", "start", "a1", "--period", "0"}, rec(live::Start{"a1", 0})},
        {{"live", "start", "a1", "--period", "+120"}, rec(live::Start{"a1", 120})},
        {{"live", "start", "a1", "--period", "-1"}, usage("invalid value")},
        {{"live", "start", "a1", "--period", "12.5"}, usage("invalid value")},
        {{"live", "start", "a1", "--period", "+"}, usage("invalid value")},
        {{"live", "start", "a1", "--period", "x"}, usage("invalid value")},
    };
    // A number is accepted only when the whole word is a decimal in range.
    for (const auto& c : cases) check(c);
}

TEST(CliParse, TrailingListsTakeEverythingOnceBegun) {
    // The expected NewAlarm for self "a1" and time "+30m" with the given message words; a message
    // file is set only when `file` is given.
    const auto alarm = [](std::vector<std::string> msg,
                          std::optional<std::string> file = std::nullopt) {
        NewAlarm a{"a1", "+30m", std::nullopt, std::move(msg)};
        if (file) a.message_file = std::filesystem::path(*file);
        return rec(a);
    };
    // Once the first message word is read, every later word joins the list, even "--message-file",
    // "--", "--help" and "-V". Before that, options may come anywhere, "--" makes the following
    // words positionals, and an unknown option such as "--note" is refused. `context-save` behaves
    // the same way: "--help" right after the id asks for help, but after "fixed" it is a list
    // word.
    const std::vector<Case> cases = {
        {{"new-alarm", "a1", "+30m", "reminder", "body"}, alarm({"reminder", "body"})},
        {{"new-alarm", "a1", "+30m", "--message-file", "/tmp/x.txt"}, alarm({}, "/tmp/x.txt")},
        {{"new-alarm", "--message-file=f", "a1", "+30m", "m"}, alarm({"m"}, "f")},
        {{"new-alarm", "a1", "+30m", "note", "--message-file", "x"},
         alarm({"note", "--message-file", "x"})},
        {{"new-alarm", "a1", "+30m", "--", "--note", "text"}, alarm({"--note", "text"})},
        {{"new-alarm", "a1", "--", "+30m", "-x"}, alarm({"-x"})},
        {{"new-alarm", "a1", "+30m", "note", "--", "x", "--help", "-V"},
         alarm({"note", "--", "x", "--help", "-V"})},
        // Before the list begins, a help flag wins even over missing positionals.
        {{"new-alarm", "a1", "+30m", "--help"}, help("zarn new-alarm")},
        {{"new-alarm", "--help"}, help("zarn new-alarm")},
        {{"new-alarm", "a1"}, usage("<TIME_SPEC>")},
        {{"new-alarm", "a1", "+30m", "--note"}, usage("'--note'")},
        {{"live", "context-save", "a1"}, rec(live::ContextSave{"a1", {}})},
        {{"live", "context-save", "a1", "fixed", "the", "parser", "--verbose"},
         rec(live::ContextSave{"a1", {"fixed", "the", "parser", "--verbose"}})},
        {{"live", "context-save", "a1", "--help"}, help("zarn live context-save")},
        {{"live", "context-save", "a1", "fixed", "--help"},
         rec(live::ContextSave{"a1", {"fixed", "--help"}})},
        {{"live", "context-save", "a1", "--verbose"}, usage("'--verbose'")},
        {{"live", "context-save"}, usage("<SELF_ID>")},
        {{"live", "amend-signoff", "a1", "note", "one"},
         rec(live::AmendSignoff{"a1", {"note", "one"}})},
        {{"live", "amend-signoff", "a1", "-m", "x"}, usage("'-m'")},
    };
    // Each trailing-list case is checked separately.
    for (const auto& c : cases) check(c);
}

TEST(CliParse, LiveSubcommands) {
    // `-mbye` joins the value to the short name, and `-m -x` takes "-x" as the value. `-m` and
    // `--message` are one option, so giving both is a repeat. `--all` and `--offline` conflict in
    // either order under `live list` too, and `commune` and `list-psyches` refuse extra words.
    const std::vector<Case> cases = {
        {{"live", "start", "a1"}, rec(live::Start{"a1", std::nullopt})},
        {{"live", "start", "a1", "--period", "120"}, rec(live::Start{"a1", 120})},
        {{"live", "start", "--period", "120", "a1"}, rec(live::Start{"a1", 120})},
        {{"live", "start"}, usage("<ID>")},
        {{"live", "stop"}, rec(live::Stop{std::nullopt, false})},
        {{"live", "stop", "a1", "--all"}, rec(live::Stop{"a1", true})},
        {{"live", "list"}, rec(live::List{false, false, false})},
        {{"live", "list", "--all", "--offline"}, usage("cannot be used with")},
        {{"live", "list", "--offline", "--all"}, usage("cannot be used with")},
        {{"live", "list", "--offline", "--here"}, rec(live::List{false, true, true})},
        {{"live", "list", "--all", "--here"}, rec(live::List{true, false, true})},
        {{"live", "commune", "a1"}, rec(live::Commune{"a1"})},
        {{"live", "commune"}, rec(live::Commune{std::nullopt})},
        {{"live", "commune", "a1", "hello"}, usage("'hello'")},
        {{"live", "pulse-wait"}, usage("<SECONDS>")},
        {{"live", "list-psyches"}, rec(live::ListPsyches{})},
        {{"live", "list-psyches", "extra"}, usage("'extra'")},
        {{"live", "psyche-download", "a1"}, rec(live::PsycheDownload{"a1"})},
        {{"live", "clear-psyche"}, rec(live::ClearPsyche{std::nullopt})},
        {{"live", "revive", "a1", "--period=60"}, rec(live::Revive{"a1", 60})},
        {{"live", "boot-spine", "sp"}, rec(live::BootSpine{"sp"})},
        {{"live", "boot-spine"}, usage("<ID>")},
        {{"live", "signoff", "a1"}, rec(live::Signoff{"a1", std::nullopt, std::nullopt})},
        {{"live", "signoff", "a1", "-m", "bye"}, rec(live::Signoff{"a1", std::nullopt, "bye"})},
        {{"live", "signoff", "a1", "--message", "bye"},
         rec(live::Signoff{"a1", std::nullopt, "bye"})},
        {{"live", "signoff", "a1", "-mbye"}, rec(live::Signoff{"a1", std::nullopt, "bye"})},
        {{"live", "signoff", "a1", "-m", "-x"}, rec(live::Signoff{"a1", std::nullopt, "-x"})},
        {{"live", "signoff", "a1", "yes", "--message", "bye"},
         rec(live::Signoff{"a1", "yes", "bye"})},
        {{"live", "signoff", "a1", "-m"}, usage("a value is required")},
        {{"live", "signoff", "a1", "-m", "x", "--message", "y"},
         usage("cannot be used multiple times")},
        {{"live", "signoff"}, usage("<ID>")},
        {{"live", "fork", "a1", "b1"}, rec(live::Fork{"a1", "b1", std::nullopt})},
        {{"live", "fork", "a1", "b1", "--period", "120"}, rec(live::Fork{"a1", "b1", 120})},
        {{"live", "fork", "a1"}, usage("<NEW_ID>")},
        {{"live", "pick-spec"}, rec(live::PickSpec{std::nullopt})},
        {{"live", "pick-spec", "--resolve", "a1"}, rec(live::PickSpec{"a1"})},
        {{"live", "start", "a b"}, rec(live::Start{"a b", std::nullopt})},
    };
    // Each live case is checked separately.
    for (const auto& c : cases) check(c);
}

// Every command line the tool builds for its own children, and the forms the session context
// blocks tell agents to run, must parse to what the receiving runner expects.
TEST(CliParse, CommandLinesTheToolBuildsForItself) {
    // `list` with no words equals a value-initialized List. `_echo-commune` accepts its two flags
    // before its three positionals, after them, or not at all.
    const std::vector<Case> cases = {
        {{"poll", "a1-psyche", "listen", "--psyche", "--pulse-interval", "1200", "--once"},
         rec(Poll{"a1-psyche", "listen", false, false, true, 500, std::nullopt, 1200, true})},
        {{"poll", "a1", "listen", "--psyche"}, rec(poll_with([](Poll& p) { p.psyche = true; }))},
        {{"poll", "a1", "listen", "--live"}, rec(poll_with([](Poll& p) { p.live = true; }))},
        {{"poll", "a1", "listen", "--live", "--once"},
         rec(poll_with([](Poll& p) { p.live = p.once = true; }))},
        {{"_psyche-wrapper", "a1", "1200", "3", "a1-psyche-3-14-30"},
         rec(PsycheWrapper{"a1", 1200, 3, "a1-psyche-3-14-30"})},
        {{"_echo-commune", "--force", "--forward-to-self", "uuid", "self", "psyche"},
         rec(EchoCommune{true, true, "uuid", "self", "psyche"})},
        {{"_echo-commune", "--force", "uuid-123", "a1", "a1-psyche"},
         rec(EchoCommune{true, false, "uuid-123", "a1", "a1-psyche"})},
        {{"_echo-commune", "--forward-to-self", "uuid", "self", "psyche"},
         rec(EchoCommune{false, true, "uuid", "self", "psyche"})},
        {{"_echo-commune", "uuid", "self", "psyche"},
         rec(EchoCommune{false, false, "uuid", "self", "psyche"})},
        {{"_echo-commune", "uuid-123", "a1", "a1-psyche", "--force", "--forward-to-self"},
         rec(EchoCommune{true, true, "uuid-123", "a1", "a1-psyche"})},
        {{"_echo-commune", "--force", "uuid", "a1"}, usage("<PSYCHE_ID>")},
        {{"_spine-wrapper", "a1-spine", "a1-touch"}, rec(SpineWrapper{"a1-spine", "a1-touch"})},
        {{"_touch-wrapper", "a1-spine", "a1-touch"}, rec(TouchWrapper{"a1-spine", "a1-touch"})},
        {{"live", "start", "b1"}, rec(live::Start{"b1", std::nullopt})},
        {{"live", "revive", "a1"}, rec(live::Revive{"a1", std::nullopt})},
        {{"send", "b1", "a1"}, rec(Send{"b1", "a1", std::nullopt, false})},
        {{"deliver", "b1", "a1"}, rec(Send{"b1", "a1", std::nullopt, false})},
        {{"list"}, rec(List{})},
        {{"new-alarm", "a1", "+1h", "--", "check", "the", "build"},
         rec(NewAlarm{"a1", "+1h", std::nullopt, {"check", "the", "build"}})},
        {{"live", "context-save", "a1", "wired", "the", "parser"},
         rec(live::ContextSave{"a1", {"wired", "the", "parser"}})},
    };
    // Each built command line is checked separately.
    for (const auto& c : cases) check(c);
}

// An id may begin with a hyphen, so every command line the tool builds for its own children puts
// "--" before its positionals; read back by the real parser, each must name the same perch and
// mode whatever the id looks like.
TEST(CliParse, ChildCommandLinesKeepHyphenIdsAsIds) {
    // Ids that look like options, numbers or the "--" marker itself, beside a plain one; each must
    // come back as the id.
    const std::vector<std::string> ids = {"a1", "-x", "--help", "--all", "--psyche", "--live",
                                          "-V", "-h", "--",     "-",     "--once",   "-5"};
    // The three modes the builder is asked for; `live` and `psyche` are never set together here.
    struct Mode {
        bool live, psyche;
    };
    for (const std::string& id : ids) {
        for (const Mode m : {Mode{false, false}, Mode{true, false}, Mode{false, true}}) {
            // Apart from the id and the two mode flags, the expected record holds POLL_A1's
            // defaults, so the built line must add nothing else.
            Poll want{id,  "listen",     false,        m.live, m.psyche,
                      500, std::nullopt, std::nullopt, false};
            // The built words go in as the words after the program path, so they must begin with
            // the command name.
            const std::vector<std::string> argv = argv_rewrite(id, m.live, m.psyche);
            check({argv, rec(std::move(want))});
        }
    }
}

// Options go before "--": after it every word is a positional, so an option there is refused
// instead of quietly changing which perch or mode is served.
TEST(CliParse, DoubleDashEndsOptions) {
    // An option before "--" still applies. After it, "--psyche" is either the id or an unexpected
    // extra word, and a second "--" is an ordinary word, here the id. Without "--", "-x" is
    // refused as an option and "--psyche listen" makes "listen" the id. `setup` and `stop` follow
    // the same rule, taking "--psyche" as a mode and "--all" as an id.
    const std::vector<Case> cases = {
        {{"poll", "--psyche", "--", "-x", "listen"}, rec(poll_with([](Poll& p) {
             p.id = "-x";
             p.psyche = true;
         }))},
        {{"poll", "--", "-x", "listen", "--psyche"}, usage("unexpected argument '--psyche'")},
        {{"poll", "--", "--psyche", "listen"}, rec(poll_with([](Poll& p) { p.id = "--psyche"; }))},
        {{"poll", "--", "--", "listen"}, rec(poll_with([](Poll& p) { p.id = "--"; }))},
        {{"poll", "--", "a1"}, rec(POLL_A1)},
        // Without "--" a hyphen id is an option, which is why the builders never leave it out.
        {{"poll", "-x", "listen"}, usage("unexpected argument '-x'")},
        {{"poll", "--psyche", "listen"}, rec(poll_with([](Poll& p) {
             p.id = "listen";
             p.psyche = true;
         }))},
        {{"setup", "--", "-x", "--psyche"}, rec(cli::Setup{"-x", "--psyche"})},
        {{"stop", "--", "--all"}, rec(Stop{"--all", false})},
    };
    // Each double-dash case is checked separately.
    for (const auto& c : cases) check(c);
}

}  // namespace cli_parse_test
}  // namespace zarn::cli
