#include "cli/table.h"

#include <cctype>

#include "cli/fields.h"
#include "util/fatal.h"
#include "util/version.h"

namespace zarn::cli {

std::string ArgDecl::long_name() const {
    std::string s(id);
    for (char& c : s) {
        if (c == '_') c = '-';
    }
    return s;
}

std::string ArgDecl::value_name() const {
    std::string s(id);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

const CommandDecl* CommandDecl::find_subcommand(std::string_view word) const {
    for (const CommandDecl& sub : subcommands) {
        if (sub.name == word) return &sub;
        for (std::string_view alias : sub.hidden_aliases) {
            if (alias == word) return &sub;
        }
    }
    return nullptr;
}

const ArgDecl* CommandDecl::find_arg(std::string_view id) const {
    for (const ArgDecl& a : args) {
        if (a.id == id) return &a;
    }
    return nullptr;
}

namespace {

using enum ArgForm;
using enum ValueType;
using enum Presence;

ArgDecl required(std::string_view id, ValueType type = String) {
    return {id, Positional, type, Required, {}, {}, 0, {}};
}
ArgDecl optional(std::string_view id) {
    return {id, Positional, String, Optional, {}, {}, 0, {}};
}
ArgDecl defaulted(std::string_view id, std::string_view value) {
    return {id, Positional, String, Defaulted, value, {}, 0, {}};
}
ArgDecl words(std::string_view id) {
    return {id, TrailingList, Words, Optional, {}, {}, 0, {}};
}
ArgDecl option(std::string_view id, ValueType type, std::string_view help = {}) {
    return {id, Option, type, Optional, {}, help, 0, {}};
}
ArgDecl flag(std::string_view id, std::string_view help = {}) {
    return {id, Flag, Bool, Optional, {}, help, 0, {}};
}
ArgDecl conflicting(ArgDecl a, std::string_view other) {
    a.conflicts_with = other;
    return a;
}
ArgDecl helped(ArgDecl a, std::string_view help) {
    a.help = help;
    return a;
}
ArgDecl defaulting(ArgDecl a, std::string_view value) {
    a.presence = Defaulted;
    a.default_value = value;
    return a;
}

// A command row: its arguments and the builder that makes its record from them, side by side,
// so a new command is one row.
CommandDecl cmd(std::string_view name, std::string_view about, std::vector<ArgDecl> args,
                CommandBuilder build) {
    CommandDecl c;
    c.name = name;
    c.about = about;
    c.args = std::move(args);
    c.build = build;
    return c;
}
// A row that only holds sub-commands; their rows build the records.
CommandDecl group(std::string_view name, std::string_view about) {
    CommandDecl c;
    c.name = name;
    c.about = about;
    return c;
}
CommandDecl hidden(CommandDecl c) {
    c.visibility = Visibility::Hidden;
    return c;
}
CommandDecl explained(CommandDecl c, std::string_view after_help) {
    c.after_help = after_help;
    return c;
}
CommandDecl aliased(CommandDecl c, std::string_view alias) {
    c.hidden_aliases.push_back(alias);
    return c;
}

// What a first-time user cannot guess from the usage lines: where a message's text comes from
// and what the sender's name is for.
constexpr std::string_view SEND_NOTES =
    "The message body is read from standard input: echo 'hello' | zarn send TARGET FROM\n"
    "(a final line break is dropped; an empty body or a terminal is refused).\n"
    "FROM is the sender's own perch name: the receiver sees it on the message and its answer\n"
    "goes there. Without FROM the message has no sender to answer.";
constexpr std::string_view ROOT_NOTES =
    "Start with `zarn setup NAME` (this session's perch), then run `zarn poll NAME` as the\n"
    "listener. `send`, `ring` and `reply` read the message body from standard input:\n"
    "  echo 'hello' | zarn send TARGET FROM\n"
    "FROM is the sender's own perch name: the receiver sees it and answers to it.";

CommandDecl live_group() {
    ArgDecl message =
        option("message", String, "Optional final commune message bundled with signoff");
    message.short_name = 'm';
    CommandDecl g = group("live", "Live agent subcommands");
    g.requires_subcommand = true;
    g.help_when_empty = true;
    g.subcommands = {
        cmd("start", "Start a live agent", {required("id"), option("period", U64)},
            [](Fields& f) -> Commands {
                return Live{live::Start{f.str("id"), f.opt_u64("period")}};
            }),
        cmd("stop", "Stop a live agent or all live agents", {optional("id"), flag("all")},
            [](Fields& f) -> Commands {
                return Live{live::Stop{f.opt_str("id"), f.flag("all")}};
            }),
        cmd("list",
            "List live agents. Default: shows only online agents. Use --all to include offline, "
            "--offline for offline-only, --here to filter by current repo",
            {flag("all", "Include offline live agents alongside online ones"),
             conflicting(
                 flag("offline", "Show only offline live agents (mutually exclusive with --all)"),
                 "all"),
             flag("here", "Filter live agents by current-cwd repo-name overlap (project_history)")},
            [](Fields& f) -> Commands {
                return Live{live::List{f.flag("all"), f.flag("offline"), f.flag("here")}};
            }),
        cmd("commune", "Send a communal update (reads message body from stdin)",
            {optional("self_id")},
            [](Fields& f) -> Commands { return Live{live::Commune{f.opt_str("self_id")}}; }),
        cmd("pulse-wait", "Wait for a pulse", {required("seconds", U64)},
            [](Fields& f) -> Commands { return Live{live::PulseWait{f.u64("seconds")}}; }),
        cmd("list-psyches", "List psyche processes", {},
            [](Fields&) -> Commands { return Live{live::ListPsyches{}}; }),
        cmd("context-save", "Save context for a live agent",
            {required("self_id"), words("summary")},
            [](Fields& f) -> Commands {
                return Live{live::ContextSave{f.str("self_id"), f.list("summary")}};
            }),
        cmd("psyche-download", "Download psyche state", {optional("self_id")},
            [](Fields& f) -> Commands { return Live{live::PsycheDownload{f.opt_str("self_id")}}; }),
        cmd("clear-psyche", "Clear psyche state", {optional("self_id")},
            [](Fields& f) -> Commands { return Live{live::ClearPsyche{f.opt_str("self_id")}}; }),
        cmd("revive", "Revive a live agent", {required("id"), option("period", U64)},
            [](Fields& f) -> Commands {
                return Live{live::Revive{f.str("id"), f.opt_u64("period")}};
            }),
        cmd("boot-spine", "Start the Spine supervisor", {required("id")},
            [](Fields& f) -> Commands { return Live{live::BootSpine{f.str("id")}}; }),
        cmd("signoff", "Graceful signoff with INIT_SIGNOFF",
            {required("id"), optional("has_psyche"), message},
            [](Fields& f) -> Commands {
                return Live{
                    live::Signoff{f.str("id"), f.opt_str("has_psyche"), f.opt_str("message")}};
            }),
        cmd("amend-signoff", "Amend Psyche context after signoff with additional notes",
            {required("self_id"), words("message")},
            [](Fields& f) -> Commands {
                return Live{live::AmendSignoff{f.str("self_id"), f.list("message")}};
            }),
        // The bytes E2 80 94 are an em dash.
        cmd("fork",
            "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md "
            "and {src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids "
            "are "
            "validated against id_validate regex",
            {helped(required("src"),
                    "Source agent ID \xE2\x80\x94 must have an existing context file in "
                    "psyches/tracked/"),
             helped(required("new_id"),
                    "New agent ID \xE2\x80\x94 must not already have an zarnery perch"),
             option("period", U64)},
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
            {option(
                "resolve", String,
                "Resolve a user-typed agent name against project + zarnery state. When set, output "
                "kind is \"resolve\" instead of auto/pick/prompt-new")},
            [](Fields& f) -> Commands { return Live{live::PickSpec{f.opt_str("resolve")}}; }),
    };
    return g;
}

std::vector<CommandDecl> top_level() {
    const auto hook = [](std::string_view name, std::string_view about, CommandBuilder build) {
        return hidden(cmd(name, about, {}, build));
    };
    return {
        cmd("setup", "Register a perch (listener inbox)",
            {required("id"), defaulted("mode", "listen")},
            [](Fields& f) -> Commands {
                return Setup{f.str("id"), f.str("mode")};
            }),
        cmd("poll", "Poll for incoming messages",
            {required("id"), defaulted("mode", "listen"), flag("setup"), flag("live"),
             flag("psyche"),
             defaulting(option("timeout", U64, "TCP accept timeout in milliseconds (default: 500)"),
                        "500"),
             option("session_id", String,
                    "Use this session ID instead of generating one (accepts Claude Code UUID)"),
             option("pulse_interval", U64,
                    "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many "
                    "seconds with no message"),
             flag("once",
                  "Exit after delivering one event (legacy one-shot mode for Bash fallback "
                  "callers). Default "
                  "behavior is stream mode (long-running, one <EVENT> line per delivery)")},
            [](Fields& f) -> Commands {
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
        aliased(
            explained(
                cmd("send", "Send a message to a target perch (fire-and-forget)",
                    {required("target"), optional("from"),
                     option("reply_to", String,
                            "Reply to a sender (formerly standalone reply command)"),
                     flag("deferred",
                          "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural "
                          "cadence")},
                    [](Fields& f) -> Commands {
                        return Send{f.str("target"), f.opt_str("from"), f.opt_str("reply_to"),
                                    f.flag("deferred")};
                    }),
                SEND_NOTES),
            "deliver"),
        aliased(cmd("ring", "Send a message and wait for reply (alias: ask)",
                    {required("target"), optional("from")},
                    [](Fields& f) -> Commands {
                        return Ring{f.str("target"), f.opt_str("from")};
                    }),
                "ask"),
        cmd("list",
            "List active perches. Default: shows only online perches. Use --all to include "
            "offline, "
            "--offline for offline-only, --here to filter by current repo (matched via "
            "info.json.project_history overlap)",
            {flag("all", "Include offline perches alongside online ones"),
             conflicting(
                 flag("offline", "Show only offline perches (mutually exclusive with --all)"),
                 "all"),
             flag("here", "Filter perches by current-cwd repo-name overlap (project_history)")},
            [](Fields& f) -> Commands {
                return List{f.flag("all"), f.flag("offline"), f.flag("here")};
            }),
        cmd("whoami", "Identify which active perch belongs to this session", {},
            [](Fields&) -> Commands { return Whoami{}; }),
        cmd("stop", "Stop a perch or all perches", {optional("id"), flag("all")},
            [](Fields& f) -> Commands {
                return Stop{f.opt_str("id"), f.flag("all")};
            }),
        cmd("cleanup-session", "Clean up a session", {optional("session_id")},
            [](Fields& f) -> Commands { return CleanupSession{f.opt_str("session_id")}; }),
        cmd("plov-setup", "Set up PLOV workflow", {},
            [](Fields&) -> Commands { return PlovSetup{}; }),
        cmd("reboot", "Reboot an agent", {optional("id")},
            [](Fields& f) -> Commands { return Reboot{f.opt_str("id")}; }),
        hidden(cmd("signoff", "Deprecated: use `live signoff` instead",
                   {required("id"), optional("has_psyche")},
                   [](Fields& f) -> Commands {
                       return Signoff{f.str("id"), f.opt_str("has_psyche")};
                   })),
        hidden(cmd("stash", "Deprecated: use signoff instead",
                   {required("id"), optional("has_psyche")},
                   [](Fields& f) -> Commands {
                       return Stash{f.str("id"), f.opt_str("has_psyche")};
                   })),
        hidden(cmd("reply", "Deprecated: use `send --reply-to` instead",
                   {required("sender"), optional("my_id")},
                   [](Fields& f) -> Commands {
                       return Reply{f.str("sender"), f.opt_str("my_id")};
                   })),
        cmd("session-resume", "Resume a session", {},
            [](Fields&) -> Commands { return SessionResume{}; }),
        cmd("plugin-session-start",
            "Plugin SessionStart hook handler (env var injection + session-resume)", {},
            [](Fields&) -> Commands { return PluginSessionStart{}; }),
        live_group(),
        cmd("new-alarm",
            "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; "
            "relocated "
            "under $ZARN because the Self listener owns firing. See Phase 18.7)",
            {required("self_id"), required("time_spec"),
             option("message_file", Path,
                    "Optional path to a file whose contents are used as the alarm body. Takes "
                    "precedence over "
                    "stdin when set. Positional message args still win over both (MSYS-safe "
                    "transports, D-14)"),
             words("message")},
            [](Fields& f) -> Commands {
                return NewAlarm{f.str("self_id"), f.str("time_spec"), f.opt_path("message_file"),
                                f.list("message")};
            }),
        hook("hook-subagent-start", "Hidden: SubagentStart hook handler (reads stdin JSON)",
             [](Fields&) -> Commands { return HookSubagentStart{}; }),
        hook("hook-subagent-stop", "Hidden: SubagentStop hook handler (reads stdin JSON)",
             [](Fields&) -> Commands { return HookSubagentStop{}; }),
        cmd("list-working", "List active working perches", {optional("self_id")},
            [](Fields& f) -> Commands { return ListWorking{f.opt_str("self_id")}; }),
        hidden(cmd("_psyche-wrapper", "Hidden: Psyche wrapper loop (spawned by live start)",
                   {required("self_id"), required("period", U64), required("gen", U32),
                    required("session_name")},
                   [](Fields& f) -> Commands {
                       return PsycheWrapper{f.str("self_id"), f.u64("period"), f.u32("gen"),
                                            f.str("session_name")};
                   })),
        hidden(cmd("_spine-wrapper", "Hidden: Spine wrapper loop (spawned by boot-spine)",
                   {required("spine_id"), required("touch_id")},
                   [](Fields& f) -> Commands {
                       return SpineWrapper{f.str("spine_id"), f.str("touch_id")};
                   })),
        hidden(cmd("_touch-wrapper", "Hidden: Touch health-check loop (spawned by Spine wrapper)",
                   {required("spine_id"), required("touch_id")},
                   [](Fields& f) -> Commands {
                       return TouchWrapper{f.str("spine_id"), f.str("touch_id")};
                   })),
        hook("hook-check", "Hidden: PreToolUse hook handler (reads stdin JSON)",
             [](Fields&) -> Commands { return HookCheck{}; }),
        hook("hook-idle", "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)",
             [](Fields&) -> Commands { return HookIdle{}; }),
        hook("hook-prompt", "Hidden: UserPromptSubmit hook handler (reads stdin JSON)",
             [](Fields&) -> Commands { return HookPrompt{}; }),
        cmd("doctor", "Run diagnostic checks on zarn/mivo health",
            {flag("fix", "Auto-fix issues (clean stale perches, registry entries)")},
            [](Fields& f) -> Commands { return Doctor{f.flag("fix")}; }),
        hidden(cmd(
            "_echo-commune",
            "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger paths)",
            {flag(
                 "force",
                 "Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). PRESERVES "
                 "the "
                 "`ZARN_ECHO_COMMUNE` recursion guard and the `--no-session-persistence` invariant "
                 "unconditionally. Defaults to false so the existing Stop-hook and cadence callers "
                 "stay backward compatible"),
             flag(
                 "forward_to_self",
                 "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT "
                 "type=\"echo_commune\" ...>` envelope to Self's inbox in addition to the existing "
                 "Psyche-bundle delivery. Defaults to false so cadence + Stop-hook fires stay "
                 "Psyche-only"),
             required("session_uuid"), required("self_id"), required("psyche_id")},
            [](Fields& f) -> Commands {
                return EchoCommune{f.flag("force"), f.flag("forward_to_self"),
                                   f.str("session_uuid"), f.str("self_id"), f.str("psyche_id")};
            })),
        hook("_forget-settings",
             "Hidden: remove this plugin's ZARN and LIVE from Claude Code's settings.json "
             "(run by the uninstall script)",
             [](Fields&) -> Commands { return ForgetSettings{}; }),
    };
}

CommandDecl build_tree() {
    CommandDecl root = group("zarn", "Carrier zarn messaging for Claude Code");
    root.version = tool_version();
    root.help_when_empty = true;
    root.after_help = ROOT_NOTES;
    root.subcommands = top_level();
    return root;
}

}  // namespace

namespace {

// Every command pays for this check at start, so groups are walked in place, never copied.
void collect_rows_without_builders(const CommandDecl& tree, const std::string& prefix,
                                   std::vector<std::string>& out) {
    const auto name = [&](const CommandDecl& row) { return prefix + " " + std::string(row.name); };
    for (const CommandDecl& row : tree.subcommands) {
        if (row.has_subcommands()) {
            if (row.build != nullptr) out.push_back(name(row));
            collect_rows_without_builders(row, name(row), out);
        } else if (row.build == nullptr) {
            out.push_back(name(row));
        }
    }
}

}  // namespace

std::vector<std::string> rows_without_builders(const CommandDecl& tree) {
    std::vector<std::string> out;
    collect_rows_without_builders(tree, std::string(tree.name), out);
    return out;
}

const CommandDecl& command_tree() {
    static const CommandDecl tree = [] {
        CommandDecl t = build_tree();
        // Checked when the tool starts, before any command line is read: a row that could not
        // be turned into a record must never reach a user.
        if (auto bad = rows_without_builders(t); !bad.empty()) {
            stop("command table row without a record builder: " + bad.front());
        }
        return t;
    }();
    return tree;
}

}  // namespace zarn::cli
