#include "cli/table.h"

#include <cctype>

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

CommandDecl cmd(std::string_view name, std::string_view about, std::vector<ArgDecl> args = {}) {
    CommandDecl c;
    c.name = name;
    c.about = about;
    c.args = std::move(args);
    return c;
}
CommandDecl hidden(CommandDecl c) {
    c.visibility = Visibility::Hidden;
    return c;
}
CommandDecl aliased(CommandDecl c, std::string_view alias) {
    c.hidden_aliases.push_back(alias);
    return c;
}

CommandDecl live_group() {
    ArgDecl message =
        option("message", String, "Optional final commune message bundled with signoff");
    message.short_name = 'm';
    CommandDecl g = cmd("live", "Live agent subcommands");
    g.requires_subcommand = true;
    g.help_when_empty = true;
    g.subcommands = {
        cmd("start", "Start a live agent", {required("id"), option("period", U64)}),
        cmd("stop", "Stop a live agent or all live agents", {optional("id"), flag("all")}),
        cmd("list",
            "List live agents. Default: shows only online agents. Use --all to include offline, "
            "--offline for offline-only, --here to filter by current repo",
            {flag("all", "Include offline live agents alongside online ones"),
             conflicting(
                 flag("offline", "Show only offline live agents (mutually exclusive with --all)"),
                 "all"),
             flag("here",
                  "Filter live agents by current-cwd repo-name overlap (project_history)")}),
        cmd("commune", "Send a communal update (reads message body from stdin)",
            {optional("self_id")}),
        cmd("pulse-wait", "Wait for a pulse", {required("seconds", U64)}),
        cmd("list-psyches", "List psyche processes"),
        cmd("context-save", "Save context for a live agent",
            {required("self_id"), words("summary")}),
        cmd("psyche-download", "Download psyche state", {optional("self_id")}),
        cmd("clear-psyche", "Clear psyche state", {optional("self_id")}),
        cmd("revive", "Revive a live agent", {required("id"), option("period", U64)}),
        cmd("boot-spine", "Start the Spine supervisor", {required("id")}),
        cmd("signoff", "Graceful signoff with INIT_SIGNOFF",
            {required("id"), optional("has_psyche"), message}),
        cmd("amend-signoff", "Amend Psyche context after signoff with additional notes",
            {required("self_id"), words("message")}),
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
             option("period", U64)}),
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
                "kind is \"resolve\" instead of auto/pick/prompt-new")}),
    };
    return g;
}

std::vector<CommandDecl> top_level() {
    const auto hook = [](std::string_view name, std::string_view about) {
        return hidden(cmd(name, about));
    };
    return {
        cmd("setup", "Register a perch (listener inbox)",
            {required("id"), defaulted("mode", "listen")}),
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
                  "behavior is stream mode (long-running, one <EVENT> line per delivery)")}),
        aliased(cmd("send", "Send a message to a target perch (fire-and-forget)",
                    {required("target"), optional("from"),
                     option("reply_to", String,
                            "Reply to a sender (formerly standalone reply command)"),
                     flag("deferred",
                          "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural "
                          "cadence")}),
                "deliver"),
        aliased(cmd("ring", "Send a message and wait for reply (alias: ask)",
                    {required("target"), optional("from")}),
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
             flag("here", "Filter perches by current-cwd repo-name overlap (project_history)")}),
        cmd("whoami", "Identify which active perch belongs to this session"),
        cmd("stop", "Stop a perch or all perches", {optional("id"), flag("all")}),
        cmd("cleanup-session", "Clean up a session", {optional("session_id")}),
        cmd("plov-setup", "Set up PLOV workflow"),
        cmd("reboot", "Reboot an agent", {optional("id")}),
        hidden(cmd("signoff", "Deprecated: use `live signoff` instead",
                   {required("id"), optional("has_psyche")})),
        hidden(cmd("stash", "Deprecated: use signoff instead",
                   {required("id"), optional("has_psyche")})),
        hidden(cmd("reply", "Deprecated: use `send --reply-to` instead",
                   {required("sender"), optional("my_id")})),
        cmd("session-resume", "Resume a session"),
        cmd("plugin-session-start",
            "Plugin SessionStart hook handler (env var injection + session-resume)"),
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
             words("message")}),
        hook("hook-subagent-start", "Hidden: SubagentStart hook handler (reads stdin JSON)"),
        hook("hook-subagent-stop", "Hidden: SubagentStop hook handler (reads stdin JSON)"),
        cmd("list-working", "List active working perches", {optional("self_id")}),
        hidden(cmd("_psyche-wrapper", "Hidden: Psyche wrapper loop (spawned by live start)",
                   {required("self_id"), required("period", U64), required("gen", U32),
                    required("session_name")})),
        hidden(cmd("_spine-wrapper", "Hidden: Spine wrapper loop (spawned by boot-spine)",
                   {required("spine_id"), required("touch_id")})),
        hidden(cmd("_touch-wrapper", "Hidden: Touch health-check loop (spawned by Spine wrapper)",
                   {required("spine_id"), required("touch_id")})),
        hook("hook-check", "Hidden: PreToolUse hook handler (reads stdin JSON)"),
        hook("hook-idle", "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)"),
        hook("hook-prompt", "Hidden: UserPromptSubmit hook handler (reads stdin JSON)"),
        cmd("doctor", "Run diagnostic checks on zarn/mivo health",
            {flag("fix", "Auto-fix issues (clean stale perches, registry entries)")}),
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
             required("session_uuid"), required("self_id"), required("psyche_id")})),
    };
}

CommandDecl build_tree() {
    CommandDecl root = cmd("zarn", "Carrier zarn messaging for Claude Code");
    root.version = ZARN_VERSION;
    root.help_when_empty = true;
    root.subcommands = top_level();
    return root;
}

}  // namespace

const CommandDecl& command_tree() {
    static const CommandDecl tree = build_tree();
    return tree;
}

}  // namespace zarn::cli
