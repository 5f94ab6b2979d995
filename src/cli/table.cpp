/*
 * Defines the constant command table and the name helpers the parser applies to it. Small
 * constexpr helpers build argument declarations and rows. Each command row pairs its argument
 * array with a builder lambda that reads the matched slots by argument id through Fields and
 * returns the command's record; group rows hold only sub-rows. The live group and the top rows
 * hang under the root, which a compile-time check tests with a literal version, while the runtime
 * root differs only in taking the build's version. The arrays and the root have static storage, so
 * row pointers and spans stay valid for the whole run.
 */
#include "cli/table.h"

#include <cctype>

#include "cli/fields.h"
#include "common/host/hook_input.h"
#include "common/host/hook_messages.h"
#include "common/host/idle.h"
#include "common/host/session_resume.h"
#include "common/host/session_start.h"
#include "util/version.h"

namespace zarn::cli {

// Gives the spelling an option answers to after "--": underscores become hyphens, so "reply_to"
// gives "reply-to".
std::string ArgDecl::long_name() const {
    std::string s(id);
    for (char& c : s) {
        if (c == '_') c = '-';
    }
    return s;
}

// Upper-cases the id and keeps its underscores, so "session_id" gives "SESSION_ID". The cast to
// unsigned char keeps std::toupper's argument in its valid range for bytes above 127.
std::string ArgDecl::value_name() const {
    std::string s(id);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The same test as long_name() == word, without building a string. "reply-to" matches id
// "reply_to" but "reply_to" does not, since every underscore in the id must appear as a hyphen in
// the word.
bool ArgDecl::long_name_is(std::string_view word) const {
    if (word.size() != id.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] != (id[i] == '_' ? '-' : id[i])) return false;
    }
    return true;
}

// Returns the first sub-row in table order whose name, or one of whose hidden aliases, equals the
// word. Visibility is not looked at, so hidden rows are reached by name all the same.
const CommandDecl* CommandDecl::find_subcommand(std::string_view word) const {
    for (const CommandDecl& sub : subcommands) {
        if (sub.name == word) return &sub;
        for (std::string_view alias : sub.hidden_aliases) {
            if (alias == word) return &sub;
        }
    }
    return nullptr;
}

namespace {

using enum ArgForm;
using enum ValueType;
using enum Presence;

// The braces list the fields in the order the helpers below set them: id, form, type, presence,
// default, help, short name, conflicting id. Positionals fill in array order, and required ones
// may be numbers, as in required("seconds", U64).
constexpr ArgDecl required(std::string_view id, ValueType type = String) {
    return {id, Positional, type, Required, {}, {}, 0, {}};
}
constexpr ArgDecl optional(std::string_view id) {
    return {id, Positional, String, Optional, {}, {}, 0, {}};
}
// The default text is read like a given word, but only after all words are placed and only when
// none was given.
constexpr ArgDecl defaulted(std::string_view id, std::string_view value) {
    return {id, Positional, String, Defaulted, value, {}, 0, {}};
}
// A trailing list is optional and, once begun, takes every remaining word, options and "--"
// included.
constexpr ArgDecl words(std::string_view id) {
    return {id, TrailingList, Words, Optional, {}, {}, 0, {}};
}
// Options start optional; defaulting() gives one a default and short_named() a one-letter form.
constexpr ArgDecl option(std::string_view id, ValueType type, std::string_view help = {}) {
    return {id, Option, type, Optional, {}, help, 0, {}};
}
// Flags are Bool and never required; the matcher answers every flag, 1 when given and 0 when not.
constexpr ArgDecl flag(std::string_view id, std::string_view help = {}) {
    return {id, Flag, Bool, Optional, {}, help, 0, {}};
}
// The matcher checks each pair both ways, so naming the conflict on one of the two arguments is
// enough.
constexpr ArgDecl conflicting(ArgDecl a, std::string_view other) {
    a.conflicts_with = other;
    return a;
}
constexpr ArgDecl helped(ArgDecl a, std::string_view help) {
    a.help = help;
    return a;
}
// Works on options as well as positionals: poll without --timeout still yields the number 500.
constexpr ArgDecl defaulting(ArgDecl a, std::string_view value) {
    a.presence = Defaulted;
    a.default_value = value;
    return a;
}
// One letter after a single hyphen, accepted as "-m text", "-mtext" or "-m=text".
constexpr ArgDecl short_named(ArgDecl a, char c) {
    a.short_name = c;
    return a;
}

// A command row: its arguments and the builder that makes its record from them, side by side.
constexpr CommandDecl cmd(std::string_view name, std::string_view about,
                          std::span<const ArgDecl> args, CommandBuilder build) {
    // A command row has no sub-rows, so match_words stops at it and hands the rest of the words to
    // the leaf matcher.
    CommandDecl c;
    c.name = name;
    c.about = about;
    c.args = args;
    c.build = build;
    return c;
}
// A row that only holds sub-commands; their rows build the records.
constexpr CommandDecl group(std::string_view name, std::string_view about,
                            std::span<const CommandDecl> rows) {
    // help_when_empty makes the bare group word print the group's help instead of running
    // anything.
    CommandDecl c;
    c.name = name;
    c.about = about;
    c.subcommands = rows;
    c.help_when_empty = true;
    return c;
}
// Only visibility changes; the row stays reachable by its name.
constexpr CommandDecl hidden(CommandDecl c) {
    c.visibility = Visibility::Hidden;
    return c;
}
constexpr CommandDecl explained(CommandDecl c, std::string_view after_help) {
    c.after_help = after_help;
    return c;
}
// find_subcommand matches these aliases alongside the row's name.
constexpr CommandDecl aliased(CommandDecl c, std::span<const std::string_view> aliases) {
    c.hidden_aliases = aliases;
    return c;
}

// Reads no slots: the row's own name and serve function go into the record, so the one runner can
// tell which hook was called.
Commands build_hook(Fields& f) {
    return Hook{{f.row().name, f.row().serve}};
}
// An argument-less hook: its row names the host logic that serves it, and every such row builds
// the one Hook record, which the one hook runner serves.
constexpr CommandDecl hook(std::string_view name, std::string_view about, HookServe serve) {
    // Hook rows declare no arguments, so any word after a hook's name is refused as unexpected.
    CommandDecl c = cmd(name, about, {}, build_hook);
    c.serve = serve;
    return c;
}
constexpr CommandDecl hidden_hook(std::string_view name, std::string_view about, HookServe serve) {
    return hidden(hook(name, about, serve));
}

// The host writes the whole input before it waits for a hook; reading it to the end keeps the
// host from ever meeting a closed pipe, even for a hook that has nothing to say.
int drain_hook_input() {
    (void)read_stdin_once();
    // Returns 0 whatever was read; the input itself is discarded.
    return 0;
}

// Argument arrays are shared wherever rows take the same shape: START_ARGS by start and revive,
// SIGNOFF_ARGS by signoff and stash, SERVICE_WRAPPER_ARGS by the spine and touch wrappers.
constexpr ArgDecl ID_ONLY[] = {required("id")};
constexpr ArgDecl OPTIONAL_SELF_ID[] = {optional("self_id")};
constexpr ArgDecl START_ARGS[] = {required("id"), option("period", U64)};
constexpr ArgDecl STOP_ARGS[] = {optional("id"), flag("all")};
// --all and --offline exclude each other; --here combines with either.
constexpr ArgDecl LIVE_LIST_ARGS[] = {
    flag("all", "Include offline live agents alongside online ones"),
    conflicting(flag("offline", "Show only offline live agents (mutually exclusive with --all)"),
                "all"),
    flag("here", "Filter live agents by current-cwd repo-name overlap (project_history)")};
constexpr ArgDecl PULSE_WAIT_ARGS[] = {required("seconds", U64)};
constexpr ArgDecl CONTEXT_SAVE_ARGS[] = {required("self_id"), words("summary")};
// Two positionals in order, the second optional, then an option given as --message or -m.
constexpr ArgDecl LIVE_SIGNOFF_ARGS[] = {
    required("id"), optional("has_psyche"),
    short_named(option("message", String, "Optional final commune message bundled with signoff"),
                'm')};
// self_id comes first and every later word becomes the message: "live amend-signoff me more notes"
// lists "more" and "notes".
constexpr ArgDecl AMEND_SIGNOFF_ARGS[] = {required("self_id"), words("message")};
// The bytes E2 80 94 are an em dash.
constexpr ArgDecl FORK_ARGS[] = {
    helped(required("src"),
           "Source agent ID \xE2\x80\x94 must have an existing context file in "
           "psyches/tracked/"),
    helped(required("new_id"), "New agent ID \xE2\x80\x94 must not already have an zarnery perch"),
    option("period", U64)};
constexpr ArgDecl PICK_SPEC_ARGS[] = {
    option("resolve", String,
           "Resolve a user-typed agent name against project + zarnery state. When set, output "
           "kind is \"resolve\" instead of auto/pick/prompt-new")};

// Each builder reads the slots by the ids of its own argument array; these rows use str and u64
// for required or defaulted arguments, opt_ readers for optional ones, flag for flags and list for
// trailing lists.
constexpr CommandDecl LIVE_ROWS[] = {
    cmd("start", "Start a live agent", START_ARGS,
        [](Fields& f) -> Commands {
            // period is an optional option, so it reaches the record through opt_u64.
            return Live{live::Start{f.str("id"), f.opt_u64("period")}};
        }),
    cmd("stop", "Stop a live agent or all live agents", STOP_ARGS,
        [](Fields& f) -> Commands {
            return Live{live::Stop{f.opt_str("id"), f.flag("all")}};
        }),
    cmd("list",
        "List live agents. Default: shows only online agents. Use --all to include offline, "
        "--offline for offline-only, --here to filter by current repo",
        LIVE_LIST_ARGS,
        [](Fields& f) -> Commands {
            return Live{live::List{f.flag("all"), f.flag("offline"), f.flag("here")}};
        }),
    cmd("commune", "Send a communal update (reads message body from stdin)", OPTIONAL_SELF_ID,
        [](Fields& f) -> Commands { return Live{live::Commune{f.opt_str("self_id")}}; }),
    cmd("pulse-wait", "Wait for a pulse", PULSE_WAIT_ARGS,
        [](Fields& f) -> Commands { return Live{live::PulseWait{f.u64("seconds")}}; }),
    cmd("list-psyches", "List psyche processes", {},
        [](Fields&) -> Commands { return Live{live::ListPsyches{}}; }),
    cmd("context-save", "Save context for a live agent", CONTEXT_SAVE_ARGS,
        [](Fields& f) -> Commands {
            return Live{live::ContextSave{f.str("self_id"), f.list("summary")}};
        }),
    cmd("psyche-download", "Download psyche state", OPTIONAL_SELF_ID,
        [](Fields& f) -> Commands { return Live{live::PsycheDownload{f.opt_str("self_id")}}; }),
    cmd("clear-psyche", "Clear psyche state", OPTIONAL_SELF_ID,
        [](Fields& f) -> Commands { return Live{live::ClearPsyche{f.opt_str("self_id")}}; }),
    cmd("revive", "Revive a live agent", START_ARGS,
        [](Fields& f) -> Commands {
            return Live{live::Revive{f.str("id"), f.opt_u64("period")}};
        }),
    cmd("boot-spine", "Start the Spine supervisor", ID_ONLY,
        [](Fields& f) -> Commands { return Live{live::BootSpine{f.str("id")}}; }),
    cmd("signoff", "Graceful signoff with INIT_SIGNOFF", LIVE_SIGNOFF_ARGS,
        [](Fields& f) -> Commands {
            return Live{live::Signoff{f.str("id"), f.opt_str("has_psyche"), f.opt_str("message")}};
        }),
    cmd("amend-signoff", "Amend Psyche context after signoff with additional notes",
        AMEND_SIGNOFF_ARGS,
        [](Fields& f) -> Commands {
            return Live{live::AmendSignoff{f.str("self_id"), f.list("message")}};
        }),
    cmd("fork",
        "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md "
        "and {src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids "
        "are "
        "validated against id_validate regex",
        FORK_ARGS,
        [](Fields& f) -> Commands {
            return Live{live::Fork{f.str("src"), f.str("new_id"), f.opt_u64("period")}};
        }),
    cmd("pick-spec",
        "Build an AskUserQuestion-ready JSON spec for /mivo:live no-arg picker. Without "
        "--resolve, "
        "emits an `auto`/`pick`/`prompt-new` spec based on project-local repo history. With "
        "--resolve <name>, emits a `resolve` spec describing cross-repo collision state for "
        "that "
        "name",
        PICK_SPEC_ARGS,
        [](Fields& f) -> Commands { return Live{live::PickSpec{f.opt_str("resolve")}}; }),
};

// requires_subcommand is set as well, but match_words tests help_when_empty first, so a bare "zarn
// live" prints help.
constexpr CommandDecl live_row() {
    CommandDecl g = group("live", "Live agent subcommands", LIVE_ROWS);
    g.requires_subcommand = true;
    return g;
}

// What a first-time user cannot guess from the usage lines: where a message's text comes from
// and what the sender's name is for.
constexpr std::string_view SEND_NOTES =
    "The message body is read from standard input: echo 'hello' | zarn send TARGET FROM\n"
    "(a final line break is dropped; an empty body or a terminal is refused).\n"
    "FROM is the sender's own perch name: the receiver sees it on the message and its answer\n"
    "goes there. Without FROM the message has no sender to answer.";
// Shown after the root's help text, through the after_help that root_row sets.
constexpr std::string_view ROOT_NOTES =
    "Start with `zarn setup NAME` (this session's perch), then run `zarn poll NAME` as the\n"
    "listener. `send`, `ring` and `reply` read the message body from standard input:\n"
    "  echo 'hello' | zarn send TARGET FROM\n"
    "FROM is the sender's own perch name: the receiver sees it and answers to it.";

// mode defaults to "listen": "zarn setup me" builds Setup with mode "listen".
constexpr ArgDecl SETUP_ARGS[] = {required("id"), defaulted("mode", "listen")};
// Flags and options may come before, between or after the two positionals; for them only the words
// count, not where they stand.
constexpr ArgDecl POLL_ARGS[] = {
    required("id"),
    defaulted("mode", "listen"),
    flag("setup"),
    flag("live"),
    flag("psyche"),
    defaulting(option("timeout", U64, "TCP accept timeout in milliseconds (default: 500)"), "500"),
    option("session_id", String,
           "Use this session ID instead of generating one (accepts Claude Code UUID)"),
    option("pulse_interval", U64,
           "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many "
           "seconds with no message"),
    flag("once",
         "Exit after delivering one event (legacy one-shot mode for Bash fallback "
         "callers). Default "
         "behavior is stream mode (long-running, one <EVENT> line per delivery)")};
constexpr ArgDecl SEND_ARGS[] = {
    required("target"), optional("from"),
    option("reply_to", String, "Reply to a sender (formerly standalone reply command)"),
    flag("deferred",
         "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural "
         "cadence")};
// "zarn deliver" reaches the send row through find_subcommand.
constexpr std::string_view SEND_ALIASES[] = {"deliver"};
constexpr ArgDecl RING_ARGS[] = {required("target"), optional("from")};
constexpr std::string_view RING_ALIASES[] = {"ask"};
constexpr ArgDecl LIST_ARGS[] = {
    flag("all", "Include offline perches alongside online ones"),
    conflicting(flag("offline", "Show only offline perches (mutually exclusive with --all)"),
                "all"),
    flag("here", "Filter perches by current-cwd repo-name overlap (project_history)")};
constexpr ArgDecl CLEANUP_ARGS[] = {optional("session_id")};
constexpr ArgDecl OPTIONAL_ID[] = {optional("id")};
constexpr ArgDecl SIGNOFF_ARGS[] = {required("id"), optional("has_psyche")};
constexpr ArgDecl REPLY_ARGS[] = {required("sender"), optional("my_id")};
// Options are recognized until the list begins: in "new-alarm me 10m --message-file f a b" the
// option is taken and "a b" become the message; a "--message-file" after "a" would belong to the
// message.
constexpr ArgDecl NEW_ALARM_ARGS[] = {
    required("self_id"), required("time_spec"),
    option("message_file", Path,
           "Optional path to a file whose contents are used as the alarm body. Takes "
           "precedence over "
           "stdin when set. Positional message args still win over both (MSYS-safe "
           "transports, D-14)"),
    words("message")};
// Four required positionals; gen is 32-bit, so a value that does not fit 32 bits is refused during
// matching.
constexpr ArgDecl PSYCHE_WRAPPER_ARGS[] = {required("self_id"), required("period", U64),
                                           required("gen", U32), required("session_name")};
constexpr ArgDecl SERVICE_WRAPPER_ARGS[] = {required("spine_id"), required("touch_id")};
constexpr ArgDecl DOCTOR_ARGS[] = {
    flag("fix", "Auto-fix issues (clean stale perches, registry entries)")};
// The flags listed first do not shift the positionals, which still fill in array order:
// session_uuid, self_id, psyche_id.
constexpr ArgDecl ECHO_COMMUNE_ARGS[] = {
    flag("force",
         "Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). PRESERVES "
         "the "
         "`ZARN_ECHO_COMMUNE` recursion guard and the `--no-session-persistence` invariant "
         "unconditionally. Defaults to false so the existing Stop-hook and cadence callers "
         "stay backward compatible"),
    flag("forward_to_self",
         "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT "
         "type=\"echo_commune\" ...>` envelope to Self's inbox in addition to the existing "
         "Psyche-bundle delivery. Defaults to false so cadence + Stop-hook fires stay "
         "Psyche-only"),
    required("session_uuid"), required("self_id"), required("psyche_id")};

// find_subcommand walks this array in order and takes the first row whose name or alias matches.
constexpr CommandDecl TOP_ROWS[] = {
    cmd("setup", "Register a perch (listener inbox)", SETUP_ARGS,
        [](Fields& f) -> Commands {
            // mode is defaulted, so str finds it set even when the word is omitted.
            return Setup{f.str("id"), f.str("mode")};
        }),
    cmd("poll", "Poll for incoming messages", POLL_ARGS,
        [](Fields& f) -> Commands {
            // timeout is read with u64, not opt_u64, because its default fills the slot whenever
            // --timeout is absent.
            return Poll{f.str("id"),
                        f.str("mode"),
                        f.flag("setup"),
                        f.flag("live"),
                        f.flag("psyche"),
                        f.u64("timeout"),
                        f.opt_str("session_id"),
                        f.opt_u64("pulse_interval"),
                        f.flag("once")};
        }),
    aliased(explained(cmd("send", "Send a message to a target perch (fire-and-forget)", SEND_ARGS,
                          [](Fields& f) -> Commands {
                              return Send{f.str("target"), f.opt_str("from"), f.opt_str("reply_to"),
                                          f.flag("deferred")};
                          }),
                      SEND_NOTES),
            SEND_ALIASES),
    aliased(cmd("ring", "Send a message and wait for reply (alias: ask)", RING_ARGS,
                [](Fields& f) -> Commands {
                    return Ring{f.str("target"), f.opt_str("from")};
                }),
            RING_ALIASES),
    cmd("list",
        "List active perches. Default: shows only online perches. Use --all to include "
        "offline, "
        "--offline for offline-only, --here to filter by current repo (matched via "
        "info.json.project_history overlap)",
        LIST_ARGS,
        [](Fields& f) -> Commands {
            return List{f.flag("all"), f.flag("offline"), f.flag("here")};
        }),
    cmd("whoami", "Identify which active perch belongs to this session", {},
        [](Fields&) -> Commands { return Whoami{}; }),
    cmd("stop", "Stop a perch or all perches", STOP_ARGS,
        [](Fields& f) -> Commands {
            return Stop{f.opt_str("id"), f.flag("all")};
        }),
    cmd("cleanup-session", "Clean up a session", CLEANUP_ARGS,
        [](Fields& f) -> Commands { return CleanupSession{f.opt_str("session_id")}; }),
    cmd("plov-setup", "Set up PLOV workflow", {}, [](Fields&) -> Commands { return PlovSetup{}; }),
    cmd("reboot", "Reboot an agent", OPTIONAL_ID,
        [](Fields& f) -> Commands { return Reboot{f.opt_str("id")}; }),
    hidden(cmd("signoff", "Deprecated: use `live signoff` instead", SIGNOFF_ARGS,
               [](Fields& f) -> Commands {
                   // Hidden rows still parse and build their records when called by name.
                   return Signoff{f.str("id"), f.opt_str("has_psyche")};
               })),
    hidden(cmd("stash", "Deprecated: use signoff instead", SIGNOFF_ARGS,
               [](Fields& f) -> Commands {
                   return Stash{f.str("id"), f.opt_str("has_psyche")};
               })),
    hidden(cmd("reply", "Deprecated: use `send --reply-to` instead", REPLY_ARGS,
               [](Fields& f) -> Commands {
                   return Reply{f.str("sender"), f.opt_str("my_id")};
               })),
    hook("session-resume", "Resume a session",
         [] {
             // resume::run gives back nothing used here, so this hook always answers 0.
             resume::run();
             return 0;
         }),
    hook("plugin-session-start",
         "Plugin SessionStart hook handler (env var injection + session-resume)",
         [] {
             plugin_session_start::run();
             return 0;
         }),
    live_row(),
    cmd("new-alarm",
        "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; "
        "relocated "
        "under $ZARN because the Self listener owns firing. See Phase 18.7)",
        NEW_ALARM_ARGS,
        [](Fields& f) -> Commands {
            // message_file is declared as a Path and read with opt_path; the trailing message
            // words are read with list.
            return NewAlarm{f.str("self_id"), f.str("time_spec"), f.opt_path("message_file"),
                            f.list("message")};
        }),
    hidden_hook("hook-subagent-start", "Hidden: SubagentStart hook handler (reads stdin JSON)",
                drain_hook_input),
    hidden_hook("hook-subagent-stop", "Hidden: SubagentStop hook handler (reads stdin JSON)",
                drain_hook_input),
    cmd("list-working", "List active working perches", OPTIONAL_SELF_ID,
        [](Fields& f) -> Commands { return ListWorking{f.opt_str("self_id")}; }),
    hidden(cmd("_psyche-wrapper", "Hidden: Psyche wrapper loop (spawned by live start)",
               PSYCHE_WRAPPER_ARGS,
               [](Fields& f) -> Commands {
                   // gen is declared U32 and read with u32; period is U64 and read with u64.
                   return PsycheWrapper{f.str("self_id"), f.u64("period"), f.u32("gen"),
                                        f.str("session_name")};
               })),
    hidden(cmd("_spine-wrapper", "Hidden: Spine wrapper loop (spawned by boot-spine)",
               SERVICE_WRAPPER_ARGS,
               [](Fields& f) -> Commands {
                   return SpineWrapper{f.str("spine_id"), f.str("touch_id")};
               })),
    hidden(cmd("_touch-wrapper", "Hidden: Touch health-check loop (spawned by Spine wrapper)",
               SERVICE_WRAPPER_ARGS,
               [](Fields& f) -> Commands {
                   return TouchWrapper{f.str("spine_id"), f.str("touch_id")};
               })),
    hidden_hook("hook-check", "Hidden: PreToolUse hook handler (reads stdin JSON)",
                [] { return hook_messages::run_hand_over_hook("PreToolUse"); }),
    hidden_hook("hook-idle", "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)",
                [] {
                    // As with session-resume, a fixed 0 is returned after the run.
                    hook_idle::run();
                    return 0;
                }),
    hidden_hook("hook-prompt", "Hidden: UserPromptSubmit hook handler (reads stdin JSON)",
                [] { return hook_messages::run_hand_over_hook("UserPromptSubmit"); }),
    cmd("doctor", "Run diagnostic checks on zarn/mivo health", DOCTOR_ARGS,
        [](Fields& f) -> Commands { return Doctor{f.flag("fix")}; }),
    hidden(
        cmd("_echo-commune",
            "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger paths)",
            ECHO_COMMUNE_ARGS,
            [](Fields& f) -> Commands {
                // Absent flags were answered 0 by the matcher, so force and forward_to_self read
                // as false when not given.
                return EchoCommune{f.flag("force"), f.flag("forward_to_self"),
                                   f.str("session_uuid"), f.str("self_id"), f.str("psyche_id")};
            })),
    hidden(cmd("_forget-settings",
               "Hidden: remove this plugin's ZARN and LIVE from Claude Code's settings.json "
               "(run by the uninstall script)",
               {}, [](Fields&) -> Commands { return ForgetSettings{}; })),
};

// The version goes on the root only, so -V and --version are answered at the root and nowhere
// below it.
constexpr CommandDecl root_row(std::string_view version) {
    CommandDecl root = group("zarn", "Carrier zarn messaging for Claude Code", TOP_ROWS);
    root.version = version;
    root.after_help = ROOT_NOTES;
    return root;
}

// table_is_sound is evaluated at compile time on a root with a literal version, and a table it
// rejects stops the build.
static_assert(table_is_sound(root_row("1.0.0")));

// The version is the build's own, defined in a file of its own; the root row is the one row
// completed when the program starts (a few words copied, nothing allocated).
const CommandDecl ROOT = root_row(build_version());

}  // namespace

// Every caller gets the same namespace-scope root, built at start-up from build_version().
const CommandDecl& command_tree() {
    return ROOT;
}

}  // namespace zarn::cli
